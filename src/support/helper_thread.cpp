#include "support/helper_thread.h"

#include <pthread.h>

#include <csignal>
#include <system_error>

namespace tavel {

namespace {

// Blocks SIGINT and SIGTERM in the calling thread until destruction.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked() {
    const sigset_t termination = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &termination, &previous_);
  }
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;
  ~TerminationSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

}  // namespace

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

Result<std::thread> StartHelperThread(std::function<void()> body) {
  // A new thread starts with its creator's mask, so it has no moment in
  // which it could take one of these signals.
  TerminationSignalsBlocked blocked;
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error::FromErrno(ErrnoText(e.code().value()), e.code().value());
  }
}

}  // namespace tavel
