#include "daemon/signal_capture.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <exception>
#include <future>

#include "support/helper_thread.h"
#include "support/logger.h"

namespace tavel {

SignalCapture::SignalCapture(boost::asio::any_io_executor executor, CancellationContext& ctx)
    : strand_(boost::asio::make_strand(std::move(executor))), signals_(strand_), ctx_(ctx) {}

Result<std::unique_ptr<SignalCapture>> SignalCapture::Start(boost::asio::any_io_executor executor,
                                                            CancellationContext& ctx) {
  std::unique_ptr<SignalCapture> capture;
  try {
    capture.reset(new SignalCapture(std::move(executor), ctx));
  } catch (const std::exception& e) {  // Asio could not set up the descriptor's service
    return Error(std::string("watch signals: ") + e.what());
  }
  const sigset_t captured = CapturedSignals();
  pthread_sigmask(SIG_BLOCK, &captured, &capture->previousMask_);
  const int fd = ::signalfd(-1, &captured, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &capture->previousMask_, nullptr);
    return Error::FromErrno("signalfd: " + ErrnoText(err), err);
  }
  boost::system::error_code ec;
  if (capture->signals_.assign(fd, ec); ec) {
    ::close(fd);
    pthread_sigmask(SIG_SETMASK, &capture->previousMask_, nullptr);
    return Error("watch signalfd: " + ec.message());
  }
  // Nothing else uses the strand yet.
  capture->awaitSignal();
  return capture;
}

SignalCapture::~SignalCapture() { Stop(); }

void SignalCapture::awaitSignal() {
  waiting_ = true;
  signals_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                      [this](const boost::system::error_code& error) {
                        waiting_ = false;
                        if (closing_ != nullptr) {
                          close();
                          return;
                        }
                        if (error) return;
                        takePendingSignals();
                        // Later signals are taken too, so that they do not
                        // end the process before Stop.
                        awaitSignal();
                      });
}

void SignalCapture::takePendingSignals() {
  const sigset_t termination = TerminationSignals();
  signalfd_siginfo info;
  while (::read(signals_.native_handle(), &info, sizeof info) == sizeof info) {
    const int signo = static_cast<int>(info.ssi_signo);
    if (sigismember(&termination, signo) != 1) {
      logger().Warn("Signal ignored", {{"signal", SignalAbbreviation(signo)}});
      continue;
    }
    // SIGINT and SIGTERM are the usual way; any other is worth naming,
    // for an operator who sent SIGHUP to have the configuration read.
    if (signo != SIGINT && signo != SIGTERM && !ctx_.Cancelled()) {
      logger().Info("Shutdown requested by signal", {{"signal", SignalAbbreviation(signo)}});
    }
    ctx_.CancelForSignal(signo);
  }
}

void SignalCapture::close() {
  // A signal that came before this point is taken here rather than ending
  // the process the moment the block is lifted.
  takePendingSignals();
  boost::system::error_code ignored;
  signals_.close(ignored);
  closing_->set_value();
}

void SignalCapture::Stop() {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  // The wait's handler may be queued already; the descriptor is closed
  // only once it has run, so that no handler is left to touch this object.
  std::promise<void> closed;
  boost::asio::post(strand_, [&] {
    closing_ = &closed;
    if (waiting_) {
      boost::system::error_code ignored;
      signals_.cancel(ignored);
    } else {
      close();
    }
  });
  closed.get_future().wait();
  // The ignored signals stay blocked: from now on nothing reads them, and
  // one that came during the shutdown must not end it. They stay pending.
  sigset_t mask = previousMask_;
  const sigset_t meaningless = MeaninglessSignals();
  sigorset(&mask, &mask, &meaningless);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ctx_.Cancel("");
}

}  // namespace tavel
