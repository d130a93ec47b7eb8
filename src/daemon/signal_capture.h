#pragma once

#include <signal.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <memory>
#include <mutex>

#include "support/cancellation.h"
#include "support/result.h"

namespace tavel {

// Turns the first SIGINT or SIGTERM into the cancellation of `ctx`
// ("interrupt signal received", "terminated signal received"), and so the
// other signals that ask a process to end, SIGHUP, SIGQUIT and SIGXCPU
// ("hangup signal received"), after an INFO record that names the signal:
// a shutdown with all it keeps, never an end on the spot. SIGUSR1, SIGUSR2
// and SIGALRM are taken and ignored with a WARN record. While the capture
// runs none of these end the process; Stop gives the ending ones back their
// default action, so that a further one ends the process at once, keeps
// the ignored ones blocked (they can no longer end it either), and cancels
// `ctx` if nothing did yet. A signal ignored when Start runs (nohup) stays
// ignored.
//
// The signals are blocked and read from a signalfd rather than caught by a
// handler: nothing runs in signal context, and a signal cannot be lost
// whatever a thread is doing when it comes. Start blocks them in the
// calling thread; every other thread must block them too (threads started
// with StartHelperThread do), or the kernel may hand a signal to a thread
// where it still ends the process. Call Start and Stop on the same thread.
// The executor must be running until Stop has returned; `ctx` must outlive
// this object. Stop is idempotent and also runs on destruction.
class SignalCapture {
 public:
  static Result<std::unique_ptr<SignalCapture>> Start(boost::asio::any_io_executor executor,
                                                      CancellationContext& ctx);

  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;
  ~SignalCapture();

  void Stop();

 private:
  SignalCapture(boost::asio::any_io_executor executor, CancellationContext& ctx);

  void awaitSignal();
  void takePendingSignals();
  void close();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  // On strand_ only, once started:
  boost::asio::posix::stream_descriptor signals_;  // the signalfd
  bool waiting_ = false;                           // a wait's handler is still to run
  std::promise<void>* closing_ = nullptr;          // set by Stop, fulfilled by close()
  CancellationContext& ctx_;
  sigset_t previousMask_;  // the starting thread's mask before Start
  std::mutex stop_mu_;
  bool stopped_ = false;
};

}  // namespace tavel
