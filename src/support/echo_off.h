#pragma once

#include <termios.h>

namespace tavel {

// Turns a terminal's echo off for as long as it lives, so that a secret
// typed there is not shown, and gives the terminal its settings back when
// destroyed. A descriptor that is not a terminal is left alone (Active() is
// false then), so piped input behaves as before.
//
// A signal that would end the process (SIGINT from Ctrl-C, SIGTERM, SIGHUP,
// SIGQUIT) while the echo is off first restores the settings and ends the
// line, then ends the process as it would have: a shell must not be left
// without echo by an interrupted prompt. The handlers are installed only
// while the echo is off, and the previous ones come back with the settings.
// One at a time per process, made and destroyed on one thread.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff();

  bool Active() const { return active_; }

 private:
  static void restoreHandlers();

  int fd_;
  bool active_ = false;
  struct termios saved_ {};
};

}  // namespace tavel
