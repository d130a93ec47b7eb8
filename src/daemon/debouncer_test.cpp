#include "daemon/debouncer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "daemon/daemon_testutil.h"

namespace tavel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::IsEmpty;
using testing::LogCapture;
using Clock = std::chrono::steady_clock;

constexpr auto kDelay = 100ms;

class DebouncerTest : public ::testing::Test {
 protected:
  struct Call {
    std::string path;
    Clock::time_point at;
    std::thread::id thread;
  };

  void Make(Debouncer::Duration delay = kDelay) { MakeOn(pool_->executor(), delay); }
  void MakeOn(boost::asio::any_io_executor ex, Debouncer::Duration delay = kDelay) {
    debouncer_ = NewDebouncer(std::move(ex), delay, [this](const std::string& path) {
      {
        std::lock_guard lock(mu_);
        calls_.push_back({path, Clock::now(), std::this_thread::get_id()});
      }
      if (block_) gate_.wait();
      finished_ = true;
    });
  }
  // Hands an event over and returns the moment it had been taken.
  Clock::time_point Event(const std::string& path, std::uint32_t ops = kOpWrite) {
    debouncer_->Handle({path, ops});
    return Clock::now();
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> CalledPaths() {
    std::vector<std::string> out;
    for (const Call& c : Calls()) out.push_back(c.path);
    return out;
  }
  bool CallsReach(std::size_t n) {
    return Eventually([&] { return Calls().size() >= n; });
  }
  // Gives a timer that should not fire ample time to do so anyway.
  static void Linger() { std::this_thread::sleep_for(5 * kDelay); }

  LogCapture log_{/*debug=*/true};
  std::unique_ptr<WorkerPool> pool_ = testing::StartPool();
  std::mutex mu_;
  std::vector<Call> calls_;
  bool block_ = false;
  std::shared_future<void> gate_;
  std::atomic<bool> finished_{false};
  std::unique_ptr<Debouncer> debouncer_;
};

TEST_F(DebouncerTest, BurstGivesOneCallAQuietPeriodAfterItsLastEvent) {
  Make();
  Event("/d/a.json", kOpCreate);
  Clock::time_point last;
  for (int i = 0; i < 5; ++i) last = Event("/d/a.json");
  ASSERT_TRUE(CallsReach(1));
  Linger();
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_GE(Calls()[0].at - last, kDelay);
  EXPECT_THAT(log_.Records("Debouncer: File event triggered"),
              ElementsAre("level=INFO msg=\"Debouncer: File event triggered\" file=/d/a.json"));
  EXPECT_EQ(log_.Records("Debouncer: new timer").size(), 1u);
  EXPECT_EQ(log_.Records("Debouncer: reset timer").size(), 5u);
}

TEST_F(DebouncerTest, WritesInQuickSuccessionHoldTheCallBack) {
  Make(1s);
  Clock::time_point last;
  for (auto until = Clock::now() + 1500ms; Clock::now() < until;) {
    last = Event("/d/a.json");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(Calls(), IsEmpty());
  ASSERT_TRUE(CallsReach(1));
  EXPECT_GE(Calls()[0].at - last, 1s);
}

TEST_F(DebouncerTest, OnlyCreateAndWriteStartATimer) {
  Make();
  const struct {
    std::uint32_t ops;
    std::size_t pending;
  } cases[] = {
      {kOpChmod, 0},
      {kOpRename, 0},
      {kOpRemove, 0},
      {kOpRename | kOpChmod, 0},
      {kOpCreate, 1},
      {kOpWrite, 1},
      {kOpCreate | kOpChmod, 1},
      {kOpRename | kOpWrite, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/d/" + std::to_string(++n);
    const std::size_t before = debouncer_->Pending();
    Event(path, c.ops);
    EXPECT_EQ(debouncer_->Pending() - before, c.pending) << "ops " << c.ops;
  }
  EXPECT_EQ(log_.Records("Debouncer: new timer").size(), 4u);
}

TEST_F(DebouncerTest, PathsHaveIndependentTimers) {
  Make();
  Event("/d/a.json");
  Event("/d/b.pdf");
  ASSERT_TRUE(CallsReach(2));
  Linger();
  EXPECT_THAT(CalledPaths(), ::testing::UnorderedElementsAre("/d/a.json", "/d/b.pdf"));
}

TEST_F(DebouncerTest, CallsRunOffTheCallingThreadWhateverTheExtension) {
  Make();
  Event("/d/x.json.tmp", kOpCreate);
  ASSERT_TRUE(CallsReach(1));
  EXPECT_NE(Calls()[0].thread, std::this_thread::get_id());
  EXPECT_THAT(log_.Records("Debouncer: File event triggered"),
              ElementsAre("level=INFO msg=\"Debouncer: File event triggered\" file=/d/x.json.tmp"));
}

TEST_F(DebouncerTest, StopDropsPendingPathsAndLaterEvents) {
  Make();
  Event("/d/a.json");
  debouncer_->Stop();
  EXPECT_EQ(debouncer_->Pending(), 0u);
  Event("/d/b.json", kOpCreate);
  EXPECT_EQ(debouncer_->Pending(), 0u);
  Linger();
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_EQ(log_.Records("Debouncer: new timer").size(), 1u);
}

TEST_F(DebouncerTest, StopWaitsForAHandlerCallUnderWay) {
  std::promise<void> release;
  gate_ = release.get_future().share();
  block_ = true;
  Make();
  Event("/d/a.json");
  ASSERT_TRUE(CallsReach(1));
  std::atomic<bool> stopped{false};
  bool finished_when_stop_returned = false;
  std::thread stopper([&] {
    debouncer_->Stop();
    finished_when_stop_returned = finished_;
    stopped = true;
  });
  std::this_thread::sleep_for(2 * kDelay);
  EXPECT_FALSE(stopped);
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished_when_stop_returned);
}

TEST_F(DebouncerTest, StopWithNothingPendingReturnsAndMayRepeat) {
  Make();
  debouncer_->Stop();
  debouncer_->Stop();
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(DebouncerTest, EventDuringAHandlerCallStartsAnotherQuietPeriod) {
  std::promise<void> release;
  gate_ = release.get_future().share();
  block_ = true;
  Make();
  Event("/d/a.json");
  ASSERT_TRUE(CallsReach(1));
  Event("/d/a.json");
  EXPECT_EQ(debouncer_->Pending(), 1u);
  release.set_value();
  ASSERT_TRUE(CallsReach(2));
  EXPECT_THAT(CalledPaths(), ElementsAre("/d/a.json", "/d/a.json"));
}

// The race of the unit's essay: the timer has expired and its completion
// is queued, but cannot run yet (its strand is busy), when a new event
// arrives. The burst must still give one call, a full delay after that
// event.
TEST_F(DebouncerTest, EventRacingAnExpiredTimerStillGivesOneLateCall) {
  auto strand = boost::asio::make_strand(pool_->executor());
  MakeOn(strand);
  Event("/d/a.json");
  std::promise<void> release;
  std::promise<void> busy;
  boost::asio::post(strand, [&, gate = release.get_future()] {
    busy.set_value();
    gate.wait();
  });
  busy.get_future().wait();
  std::this_thread::sleep_for(3 * kDelay);  // expires meanwhile; its completion waits
  const Clock::time_point late = Event("/d/a.json");
  release.set_value();
  ASSERT_TRUE(CallsReach(1));
  Linger();
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_GE(Calls()[0].at - late, kDelay);
}

}  // namespace
}  // namespace tavel
