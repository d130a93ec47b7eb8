#pragma once

#include <signal.h>

#include <functional>
#include <thread>

#include "support/result.h"

namespace tavel {

// Starts `body` on a thread of its own that keeps SIGINT and SIGTERM
// blocked for its whole life, as do the threads it starts. A process that
// takes these signals synchronously (from a signalfd) needs every thread to
// block them: the kernel hands a signal to any thread that does not, and
// there its default action ends the process. The caller's own mask is the
// same afterwards. Fails with the system's reason when it refuses a thread.
Result<std::thread> StartHelperThread(std::function<void()> body);

// SIGINT and SIGTERM: the signals helper threads block.
sigset_t TerminationSignals();

}  // namespace tavel
