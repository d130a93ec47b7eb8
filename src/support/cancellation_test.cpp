/*
 * Checks the cancel flag from one thread and across threads, and the WaitGroup counter beside it.
 * The tests rely on joins and blocking waits, not on sleeps, to order the threads.
 */
#include "support/cancellation.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "support/wait_group.h"

namespace tavel {
namespace {

TEST(CancellationContext, TheFirstSignalNamesTheCause) {
  CancellationContext ctx;
  EXPECT_FALSE(ctx.Cancelled());
  ctx.CancelForSignal(SIGTERM);
  // Comes second, so it must not replace the SIGTERM cause.
  ctx.CancelForSignal(SIGINT);
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_EQ(ctx.Err().text(), "context canceled");
  EXPECT_EQ(ctx.Cause().text(), "terminated signal received");
  CancellationContext other;
  other.CancelForSignal(SIGINT);
  EXPECT_EQ(other.Cause().text(), "interrupt signal received");
}

TEST(CancellationContext, CallbacksRunOnceAndNotAfterUnsubscribing) {
  CancellationContext ctx;
  int kept = 0, dropped = 0;
  auto keep = ctx.OnCancel([&] { ++kept; });
  {
    auto drop = ctx.OnCancel([&] { ++dropped; });
  }
  ctx.Cancel("stop");
  ctx.Cancel("again");
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = ctx.OnCancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

TEST(CancellationContext, WaitersWakeFromAnotherThread) {
  CancellationContext ctx;
  // Nothing has cancelled yet, so this has to time out and return false.
  EXPECT_FALSE(ctx.WaitFor(std::chrono::milliseconds(1)));
  std::thread canceller([&] { ctx.CancelForSignal(SIGTERM); });
  ctx.Wait();
  canceller.join();
  // Returns at once despite the hour, because the flag is already set.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::hours(1)));
}

TEST(WaitGroup, WaitReturnsWhenEveryTaskEnded) {
  WaitGroup wg;
  wg.Wait();  // nothing started
  wg.Add(3);
  std::vector<std::thread> tasks;
  for (int i = 0; i < 3; ++i) tasks.emplace_back([&] { wg.Done(); });
  wg.Wait();
  EXPECT_EQ(wg.Count(), 0);
  for (auto& t : tasks) t.join();
}

}  // namespace
}  // namespace tavel
