#include "support/helper_thread.h"

#include <pthread.h>

#include <csignal>
#include <initializer_list>
#include <system_error>

namespace tavel {

namespace {

// Blocks the captured signals in the calling thread until destruction.
class CapturedSignalsBlocked {
 public:
  CapturedSignalsBlocked() {
    const sigset_t captured = CapturedSignals();
    pthread_sigmask(SIG_BLOCK, &captured, &previous_);
  }
  CapturedSignalsBlocked(const CapturedSignalsBlocked&) = delete;
  CapturedSignalsBlocked& operator=(const CapturedSignalsBlocked&) = delete;
  ~CapturedSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

sigset_t SetOf(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signals) sigaddset(&set, signo);
  return set;
}

}  // namespace

sigset_t TerminationSignals() { return SetOf({SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU}); }

sigset_t MeaninglessSignals() { return SetOf({SIGUSR1, SIGUSR2, SIGALRM}); }

sigset_t CapturedSignals() {
  return SetOf({SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM});
}

Result<std::thread> StartHelperThread(std::function<void()> body) {
  // A new thread starts with its creator's mask, so it has no moment in
  // which it could take one of these signals.
  CapturedSignalsBlocked blocked;
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error::FromErrno(ErrnoText(e.code().value()), e.code().value());
  }
}

}  // namespace tavel
