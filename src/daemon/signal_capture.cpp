#include "daemon/signal_capture.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <future>

namespace tavel {

SignalCapture::SignalCapture(boost::asio::any_io_executor executor, CancellationContext& ctx)
    : strand_(boost::asio::make_strand(std::move(executor))), signals_(strand_), ctx_(ctx) {}

Result<std::unique_ptr<SignalCapture>> SignalCapture::Start(boost::asio::any_io_executor executor,
                                                            CancellationContext& ctx) {
  std::unique_ptr<SignalCapture> capture(new SignalCapture(std::move(executor), ctx));
  boost::system::error_code ec;
  for (int signo : {SIGINT, SIGTERM}) {
    if (capture->signals_.add(signo, ec); ec) {
      return Error("capture signal " + std::to_string(signo) + ": " + ec.message());
    }
  }
  capture->signals_.async_wait(
      [c = capture.get()](const boost::system::error_code& error, int signo) {
        if (!error) c->ctx_.CancelForSignal(signo);
      });
  return capture;
}

SignalCapture::~SignalCapture() { Stop(); }

void SignalCapture::Stop() {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  // The set belongs to its strand; clearing it there also restores the
  // default action of both signals before this returns.
  std::promise<void> cleared;
  boost::asio::post(strand_, [&] {
    boost::system::error_code ignored;
    signals_.clear(ignored);
    signals_.cancel(ignored);
    cleared.set_value();
  });
  cleared.get_future().wait();
  ctx_.Cancel("");
}

}  // namespace tavel
