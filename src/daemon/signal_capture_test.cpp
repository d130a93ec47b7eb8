#include "daemon/signal_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include "daemon/daemon_testutil.h"
#include "daemon/worker_pool.h"

namespace tavel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Eventually;
using testing::LogCapture;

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

// The other signals whose default action would end the process on the
// spot: a shutdown like SIGTERM's, named in a record.
TEST_F(SignalCaptureTest, HangupQuitAndACpuLimitShutDownWithARecord) {
  for (int signo : {SIGHUP, SIGQUIT, SIGXCPU}) {
    LogCapture log;
    CancellationContext ctx;
    Result<std::unique_ptr<SignalCapture>> capture = SignalCapture::Start(pool_->executor(), ctx);
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    EXPECT_TRUE(blockedHere(signo));
    kill(getpid(), signo);
    ASSERT_TRUE(ctx.WaitFor(10s)) << signo;
    (*capture)->Stop();
    EXPECT_EQ(ctx.Cause().text(), SignalName(signo) + " signal received");
    EXPECT_THAT(log.Records("Shutdown requested by signal"),
                ElementsAre("level=INFO msg=\"Shutdown requested by signal\" signal=" +
                            SignalAbbreviation(signo)));
    EXPECT_FALSE(blockedHere(signo));  // a second one ends the process at once
  }
}

TEST_F(SignalCaptureTest, SignalsWithoutMeaningAreIgnoredWithARecordAndHarmlessAfterStop) {
  LogCapture log;
  std::unique_ptr<SignalCapture> capture = start();
  ASSERT_NE(capture, nullptr);
  for (int signo : {SIGUSR1, SIGUSR2, SIGALRM}) kill(getpid(), signo);
  ASSERT_TRUE(Eventually([&] { return log.Records("Signal ignored").size() == 3; }));
  EXPECT_FALSE(ctx_.Cancelled());
  capture->Stop();
  EXPECT_THAT(log.Records("Signal ignored"),
              ElementsAre("level=WARN msg=\"Signal ignored\" signal=SIGUSR1",
                          "level=WARN msg=\"Signal ignored\" signal=SIGUSR2",
                          "level=WARN msg=\"Signal ignored\" signal=SIGALRM"));
  // One that comes during the shutdown that follows waits, blocked
  // everywhere, instead of ending the process.
  kill(getpid(), SIGUSR1);
  EXPECT_TRUE(blockedHere(SIGUSR1));
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  const timespec now{};
  EXPECT_EQ(sigtimedwait(&usr1, nullptr, &now), SIGUSR1);
}

}  // namespace
}  // namespace tavel
