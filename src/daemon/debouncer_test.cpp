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
    delay_ = delay;
    debouncer_ = NewDebouncer(std::move(ex), delay, [this](const std::string& path) {
      {
        std::lock_guard lock(mu_);
        calls_.push_back({path, Clock::now(), std::this_thread::get_id()});
      }
      if (block_) gate_.wait();
      finished_ = true;
    });
  }
  // Hands an event over, noting when the call began and ended.
  void Event(const std::string& path, std::uint32_t ops = kOpWrite) {
    const Clock::time_point before = Clock::now();
    debouncer_->Handle({path, ops});
    events_.push_back({before, Clock::now()});
  }
  // The moment the last event was handed over: no call for its path may
  // come earlier than a quiet period after it.
  Clock::time_point LastEvent() const { return events_.back().before; }
  // Whether each event was taken before the quiet period of the one before
  // could end. On a machine so loaded that this fails, a timer may fire in
  // between quite correctly, and "no call yet" cannot be asserted.
  bool EventsCameInTime() const {
    for (std::size_t i = 1; i < events_.size(); ++i) {
      if (events_[i].after - events_[i - 1].before >= delay_) return false;
    }
    return true;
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
  void Linger() const { std::this_thread::sleep_for(5 * delay_); }

  struct Taken {
    Clock::time_point before, after;
  };
  Debouncer::Duration delay_ = kDelay;
  std::vector<Taken> events_;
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
  for (int i = 0; i < 5; ++i) Event("/d/a.json");
  ASSERT_TRUE(CallsReach(1));
  Linger();
  EXPECT_GE(Calls().back().at - LastEvent(), kDelay);
  if (!EventsCameInTime()) GTEST_SKIP() << "events were held up longer than the quiet period";
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_THAT(log_.Records("Debouncer: File event triggered"),
              ElementsAre("level=INFO msg=\"Debouncer: File event triggered\" file=/d/a.json"));
  EXPECT_EQ(log_.Records("Debouncer: new timer").size(), 1u);
  EXPECT_EQ(log_.Records("Debouncer: reset timer").size(), 5u);
}

TEST_F(DebouncerTest, WritesInQuickSuccessionHoldTheCallBack) {
  Make(1s);
  for (auto until = Clock::now() + 1500ms; Clock::now() < until;) {
    Event("/d/a.json");
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(CallsReach(1));
  if (!EventsCameInTime()) GTEST_SKIP() << "events were held up longer than the quiet period";
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_GE(Calls()[0].at - LastEvent(), 1s);
}

TEST_F(DebouncerTest, OnlyCreateAndWriteStartATimer) {
  Make(1h);  // nothing fires while the table is looked at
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

TEST_F(DebouncerTest, PendingCountsOnlyThePathsItIsToldToCount) {
  debouncer_ = NewDebouncer(
      pool_->executor(), 1h, [](const std::string&) {},
      [](const std::string& path) { return path.ends_with(".json"); });
  Event("/d/a.json");
  Event("/d/a.json");
  Event("/d/scan.tmp", kOpCreate);
  Event("/d/b.json", kOpCreate);
  EXPECT_EQ(debouncer_->Pending(), 2u);
  EXPECT_THAT(debouncer_->Stop(), ElementsAre("/d/a.json", "/d/b.json", "/d/scan.tmp"));
  EXPECT_EQ(debouncer_->Pending(), 0u);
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
  const bool stopped_in_time = Clock::now() - LastEvent() < kDelay;
  EXPECT_EQ(debouncer_->Pending(), 0u);
  Event("/d/b.json", kOpCreate);
  EXPECT_EQ(debouncer_->Pending(), 0u);
  Linger();
  EXPECT_EQ(log_.Records("Debouncer: new timer").size(), 1u);
  if (!stopped_in_time) GTEST_SKIP() << "Stop came after the quiet period had ended";
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(DebouncerTest, StopNamesEachDroppedPathOnce) {
  Make(10s);
  Event("/d/b.pdf");
  Event("/d/a.json", kOpCreate);
  Event("/d/a.json");
  EXPECT_THAT(debouncer_->Stop(), ElementsAre("/d/a.json", "/d/b.pdf"));
  EXPECT_THAT(debouncer_->Stop(), IsEmpty());
  EXPECT_THAT(Calls(), IsEmpty());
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
  const std::size_t pending = debouncer_->Pending();
  if (Clock::now() - LastEvent() < kDelay) {
    EXPECT_EQ(pending, 1u);
  }
  release.set_value();
  ASSERT_TRUE(CallsReach(2));
  EXPECT_THAT(CalledPaths(), ElementsAre("/d/a.json", "/d/a.json"));
  EXPECT_GE(Calls()[1].at - LastEvent(), kDelay);
}

// Thousands of paths fall due at once in a burst; they are handed on in
// batches by several workers, and each exactly once.
TEST_F(DebouncerTest, ManyPathsDueTogetherEachGiveOneCall) {
  Make();
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) paths.push_back("/d/" + std::to_string(i) + ".json");
  for (const std::string& p : paths) Event(p, kOpCreate);
  for (const std::string& p : paths) Event(p);
  ASSERT_TRUE(CallsReach(paths.size()));
  Linger();
  EXPECT_THAT(CalledPaths(), ::testing::UnorderedElementsAreArray(paths));
  EXPECT_EQ(debouncer_->Pending(), 0u);
  EXPECT_EQ(log_.Records("Debouncer: File event triggered").size(), paths.size());
}

// The race of the unit's essay: the timer has expired and its completion
// is queued, but cannot run yet (its strand is busy), when a new event
// arrives. The burst must still give one call, a full delay after that
// event.
TEST_F(DebouncerTest, EventRacingAnExpiredTimerStillGivesOneLateCall) {
  auto strand = boost::asio::make_strand(pool_->executor());
  MakeOn(strand);
  std::promise<void> release;
  std::promise<void> busy;
  boost::asio::post(strand, [&, gate = release.get_future()] {
    busy.set_value();
    gate.wait();
  });
  busy.get_future().wait();
  Event("/d/a.json");
  std::this_thread::sleep_for(3 * kDelay);  // expires meanwhile; its completion waits
  Event("/d/a.json");
  release.set_value();
  ASSERT_TRUE(CallsReach(1));
  Linger();
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_GE(Calls()[0].at - LastEvent(), kDelay);
}

// A writer's close hands a pending path on at once, in place of its quiet
// period, and only while no event came after it.
TEST_F(DebouncerTest, AClosedPathIsTakenOnceInPlaceOfItsQuietPeriod) {
  Make(1h);
  Event("/d/a.json", kOpCreate);
  Event("/d/a.json");
  std::optional<Debouncer::Closing> closing = debouncer_->Closed("/d/a.json");
  ASSERT_TRUE(closing.has_value());
  EXPECT_EQ(closing->path(), "/d/a.json");
  EXPECT_TRUE(debouncer_->TakeNow(*closing));
  EXPECT_FALSE(debouncer_->TakeNow(*closing));
  closing.reset();
  EXPECT_EQ(debouncer_->Pending(), 0u);
  EXPECT_FALSE(debouncer_->Closed("/d/a.json").has_value());
  EXPECT_THAT(log_.Records("Debouncer: File event triggered"),
              ElementsAre("level=INFO msg=\"Debouncer: File event triggered\" file=/d/a.json"));
  EXPECT_THAT(debouncer_->Stop(), IsEmpty());
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(DebouncerTest, AnEventAfterTheCloseKeepsTheQuietPeriod) {
  Make(1h);
  EXPECT_FALSE(debouncer_->Closed("/d/a.json").has_value());  // nothing pending
  Event("/d/a.json");
  std::optional<Debouncer::Closing> closing = debouncer_->Closed("/d/a.json");
  ASSERT_TRUE(closing.has_value());
  Event("/d/a.json");
  EXPECT_FALSE(debouncer_->Current(*closing));
  EXPECT_FALSE(debouncer_->TakeNow(*closing));
  closing.reset();
  EXPECT_EQ(debouncer_->Pending(), 1u);
  EXPECT_THAT(debouncer_->Stop(), ElementsAre("/d/a.json"));
  EXPECT_FALSE(debouncer_->Closed("/d/a.json").has_value());  // stopped
}

TEST_F(DebouncerTest, AfterAPathWasTakenAtItsCloseItsNextEventStartsAQuietPeriod) {
  Make();
  Event("/d/a.json");
  ASSERT_TRUE(debouncer_->TakeNow(*debouncer_->Closed("/d/a.json")));
  Event("/d/a.json");
  EXPECT_EQ(debouncer_->Pending(), 1u);
  ASSERT_TRUE(CallsReach(1));
  Linger();
  EXPECT_THAT(CalledPaths(), ElementsAre("/d/a.json"));
  EXPECT_GE(Calls()[0].at - LastEvent(), kDelay);
  EXPECT_EQ(log_.Records("Debouncer: File event triggered").size(), 2u);
  EXPECT_EQ(debouncer_->Pending(), 0u);
}

TEST_F(DebouncerTest, AQuietPeriodThatEndsFirstLeavesTheCloseNothing) {
  Make();
  Event("/d/a.json");
  std::optional<Debouncer::Closing> closing = debouncer_->Closed("/d/a.json");
  ASSERT_TRUE(CallsReach(1));
  EXPECT_FALSE(debouncer_->TakeNow(*closing));
  EXPECT_EQ(log_.Records("Debouncer: File event triggered").size(), 1u);
}

TEST_F(DebouncerTest, StopWaitsForAClosingAndNamesItsPath) {
  Make(1h);
  Event("/d/a.json");
  std::optional<Debouncer::Closing> closing = debouncer_->Closed("/d/a.json");
  std::atomic<bool> stopped{false};
  std::vector<std::string> dropped;
  std::thread stopper([&] {
    dropped = debouncer_->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(2 * kDelay);
  EXPECT_FALSE(stopped);
  EXPECT_FALSE(debouncer_->TakeNow(*closing));
  closing.reset();
  stopper.join();
  EXPECT_THAT(dropped, ElementsAre("/d/a.json"));
}

TEST_F(DebouncerTest, ATimedHandlerIsToldOfThePathsLastEvent) {
  std::promise<Clock::time_point> told;
  debouncer_ =
      NewDebouncer(pool_->executor(), kDelay,
                   [&](const std::string&, Clock::time_point last) { told.set_value(last); });
  Event("/d/a.json");
  Event("/d/a.json");
  const Clock::time_point last = told.get_future().get();
  EXPECT_GE(last, events_.back().before);
  EXPECT_LE(last, events_.back().after);
}

}  // namespace
}  // namespace tavel
