/*
 * Sends real signals to the test process and checks that SignalCapture turns them into a
 * cancellation. A worker pool runs the capture's handlers, while the test's thread starts and
 * stops it and inspects its own signal mask. A signal that slipped past the capture would end the
 * whole test program rather than fail one check.
 */
#include "daemon/signal_capture.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include "daemon/worker_pool.h"

namespace tavel {
namespace {

using namespace std::chrono_literals;

bool blockedHere(int signo) {
  sigset_t mask;
  // With a null set nothing is changed; the call only reads the calling thread's mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signo) == 1;
}

// Every thread of this process is either this one or a pool worker, and the
// workers block both signals, so a process-directed signal is the capture's.
class SignalCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<WorkerPool>> started = WorkerPool::Start(2);
    ASSERT_TRUE(started.ok());
    pool_ = std::move(started).value();
  }
  // Runs after the test's local capture is destroyed, whose Stop still needs the running executor.
  void TearDown() override { pool_->Shutdown(); }

  std::unique_ptr<SignalCapture> start() {
    Result<std::unique_ptr<SignalCapture>> capture = SignalCapture::Start(pool_->executor(), ctx_);
    EXPECT_TRUE(capture.ok()) << capture.error().text();
    return capture.ok() ? std::move(capture).value() : nullptr;
  }

  std::unique_ptr<WorkerPool> pool_;
  CancellationContext ctx_;
};

TEST_F(SignalCaptureTest, TheFirstSignalCancelsAndLaterOnesAreSwallowedUntilStop) {
  std::unique_ptr<SignalCapture> capture = start();
  ASSERT_NE(capture, nullptr);
  EXPECT_TRUE(blockedHere(SIGINT) && blockedHere(SIGTERM));
  kill(getpid(), SIGTERM);
  // Waiting here makes SIGTERM the recorded cause before the other signals are sent.
  ASSERT_TRUE(ctx_.WaitFor(10s));
  kill(getpid(), SIGINT);
  kill(getpid(), SIGTERM);
  capture->Stop();
  EXPECT_EQ(ctx_.Cause().text(), "terminated signal received");
  EXPECT_FALSE(blockedHere(SIGINT) || blockedHere(SIGTERM));
}

TEST_F(SignalCaptureTest, ASignalThatComesJustBeforeStopIsTakenNotDeliveredAfterIt) {
  std::unique_ptr<SignalCapture> capture = start();
  ASSERT_NE(capture, nullptr);
  kill(getpid(), SIGINT);
  // The pool may not have read the signal yet; Stop must take it before unblocking, or the cause
  // would be "context canceled".
  capture->Stop();
  EXPECT_EQ(ctx_.Cause().text(), "interrupt signal received");
}

TEST_F(SignalCaptureTest, StopWithoutSignalCancelsAndKeepsAMaskTheThreadHadBefore) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::unique_ptr<SignalCapture> capture = start();
  ASSERT_NE(capture, nullptr);
  capture->Stop();
  // A second Stop must change neither the mask nor the cause.
  capture->Stop();
  EXPECT_TRUE(ctx_.Cancelled());
  EXPECT_EQ(ctx_.Cause().text(), "context canceled");
  EXPECT_FALSE(blockedHere(SIGINT));
  EXPECT_TRUE(blockedHere(SIGTERM));
  // The mask belongs to the thread and would otherwise carry over into later tests.
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
}

}  // namespace
}  // namespace tavel
