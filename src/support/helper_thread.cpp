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
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &termination, &previous_);
  }
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;
  ~TerminationSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

}  // namespace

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
