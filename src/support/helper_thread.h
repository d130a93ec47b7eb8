#pragma once

#include <signal.h>

#include <functional>
#include <thread>

#include "support/result.h"

namespace tavel {

// Starts `body` on a thread of its own that keeps the captured signals
// (below) blocked for its whole life, as do the threads it starts. A
// process that takes these signals synchronously (from a signalfd) needs
// every thread to block them: the kernel hands a signal to any thread that
// does not, and there its default action ends the process. The caller's
// own mask is the same afterwards. Fails with the system's reason when it
// refuses a thread.
Result<std::thread> StartHelperThread(std::function<void()> body);

// The signals that ask a process to end: SIGINT and SIGTERM, and SIGHUP
// (a terminal gone, an operator's "reload"), SIGQUIT and SIGXCPU (a CPU
// time limit reached), whose default action would end it on the spot.
sigset_t TerminationSignals();

// SIGUSR1, SIGUSR2 and SIGALRM: signals that mean nothing to this program
// but would end it by their default action, should an operator or a
// script aimed at another process send one.
sigset_t MeaninglessSignals();

// Both sets: the signals helper threads block.
sigset_t CapturedSignals();

}  // namespace tavel
