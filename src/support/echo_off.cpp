#include "support/echo_off.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tavel {

namespace {

constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handler needs, set before the handlers are installed and left
// alone while they are.
int g_fd = -1;
struct termios g_saved {};
std::array<struct sigaction, kEndingSignals.size()> g_previous{};

extern "C" void restoreAndEnd(int signo) {
  // Only async-signal-safe calls. SA_RESETHAND has made the action the
  // default again, so the signal raised here ends the process once the
  // handler returns.
  const int saved_errno = errno;
  (void)::tcsetattr(g_fd, TCSANOW, &g_saved);
  (void)!::write(STDOUT_FILENO, "\n", 1);
  errno = saved_errno;
  (void)::raise(signo);
}

}  // namespace

EchoOff::EchoOff(int fd) : fd_(fd) {
  if (::tcgetattr(fd_, &saved_) != 0) return;  // not a terminal
  g_fd = fd_;
  g_saved = saved_;
  struct sigaction action {};
  action.sa_handler = restoreAndEnd;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    ::sigaction(kEndingSignals[i], nullptr, &g_previous[i]);
    // An ignored signal stays ignored: it never ends the process.
    if (g_previous[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &action, nullptr);
  }
  struct termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Not TCSAFLUSH: answers typed ahead must not be lost.
  active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  if (!active_) restoreHandlers();
}

EchoOff::~EchoOff() {
  if (!active_) return;
  (void)::tcsetattr(fd_, TCSANOW, &saved_);
  restoreHandlers();
}

void EchoOff::restoreHandlers() {
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
  }
}

}  // namespace tavel
