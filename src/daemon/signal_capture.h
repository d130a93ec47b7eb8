#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>

#include "support/cancellation.h"
#include "support/result.h"

namespace tavel {

// Turns the first SIGINT or SIGTERM into the cancellation of `ctx`
// ("interrupt signal received", "terminated signal received"). While the
// capture runs these signals do not end the process; Stop gives them back
// their default action, so that a further one ends the process at once,
// and cancels `ctx` if nothing did yet. The executor must be running until
// Stop has returned; `ctx` must outlive this object. Stop is idempotent and
// also runs on destruction.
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

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::signal_set signals_;  // used on strand_ only, once started
  CancellationContext& ctx_;
  std::mutex stop_mu_;
  bool stopped_ = false;
};

}  // namespace tavel
