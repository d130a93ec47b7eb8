#include "daemon/job_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <mutex>
#include <vector>

#include "daemon/daemon_testutil.h"

namespace tavel {
namespace {

using testing::Eventually;

// Jobs that take a slot, note that they run, and hold the slot until the
// test lets them go.
class JobSlotsTest : public ::testing::Test {
 protected:
  void Spawn(int id) {
    boost::asio::co_spawn(
        boost::asio::make_strand(pool_->executor()),
        [this, id]() -> boost::asio::awaitable<void> {
          JobSlots::Permit permit = co_await slots_->Acquire();
          {
            std::lock_guard lock(mu_);
            started_.push_back(id);
            on_worker_ = on_worker_ && pool_->RunsOnWorker();
          }
          const int now = ++running_;
          for (int seen = peak_.load(); now > seen && !peak_.compare_exchange_weak(seen, now);) {
          }
          release_.wait();
          --running_;
        },
        boost::asio::detached);
  }
  std::vector<int> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  // Starts jobs 1..n, each after the one before has taken its slot or has
  // joined the queue.
  void SpawnInTurn(int n, std::size_t limit) {
    for (int id = 1; id <= n; ++id) {
      Spawn(id);
      const std::size_t running = std::min<std::size_t>(id, limit);
      const std::size_t waiting = id - running;
      ASSERT_TRUE(
          Eventually([&] { return Started().size() == running && slots_->Waiting() == waiting; }));
    }
  }

  std::unique_ptr<JobSlots> slots_;
  std::promise<void> gate_;
  std::shared_future<void> release_ = gate_.get_future().share();
  std::mutex mu_;
  std::vector<int> started_;
  bool on_worker_ = true;
  std::atomic<int> running_{0};
  std::atomic<int> peak_{0};
  // Last, so that the workers end before anything the jobs touch goes away.
  std::unique_ptr<WorkerPool> pool_ = testing::StartPool(4);
};

TEST_F(JobSlotsTest, AtMostTheLimitRun) {
  slots_ = std::make_unique<JobSlots>(2);
  SpawnInTurn(5, 2);
  gate_.set_value();
  ASSERT_TRUE(Eventually([&] { return Started().size() == 5 && running_ == 0; }));
  EXPECT_EQ(peak_.load(), 2);
  EXPECT_EQ(slots_->Waiting(), 0u);
  EXPECT_TRUE(on_worker_);
}

TEST_F(JobSlotsTest, WaitersAreServedInArrivalOrder) {
  slots_ = std::make_unique<JobSlots>(1);
  SpawnInTurn(5, 1);
  gate_.set_value();
  ASSERT_TRUE(Eventually([&] { return Started().size() == 5 && running_ == 0; }));
  EXPECT_EQ(Started(), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(JobSlotsTest, TryAcquireTakesOnlyAFreeSlotAndNeverOneAWaiterIsOwed) {
  slots_ = std::make_unique<JobSlots>(1);
  JobSlots::Permit first;
  ASSERT_TRUE(slots_->TryAcquire(first));
  JobSlots::Permit second;
  EXPECT_FALSE(slots_->TryAcquire(second));
  Spawn(1);
  ASSERT_TRUE(Eventually([&] { return slots_->Waiting() == 1u; }));
  first = JobSlots::Permit();  // the freed slot goes to the waiting job
  ASSERT_TRUE(Eventually([&] { return Started().size() == 1u; }));
  EXPECT_FALSE(slots_->TryAcquire(second));
  gate_.set_value();
  ASSERT_TRUE(Eventually([&] { return running_ == 0; }));
  EXPECT_TRUE(slots_->TryAcquire(second));
}

// A closure given to WhenFree runs at once while a slot is free, and
// otherwise takes its turn among the coroutines, on the executor, holding
// the slot it is given until it lets the permit go.
TEST_F(JobSlotsTest, WhenFreeRunsAtOnceOrInTurnWithTheCoroutines) {
  slots_ = std::make_unique<JobSlots>(1);
  JobSlots::Permit first;
  JobSlots::Permit second;
  auto keepIn = [this](JobSlots::Permit& kept, int id) {
    return [this, &kept, id](JobSlots::Permit p) {
      std::lock_guard lock(mu_);
      started_.push_back(id);
      kept = std::move(p);
    };
  };
  slots_->WhenFree(pool_->executor(), keepIn(first, 0));
  ASSERT_EQ(Started(), (std::vector<int>{0}));
  Spawn(1);
  ASSERT_TRUE(Eventually([&] { return slots_->Waiting() == 1u; }));
  slots_->WhenFree(pool_->executor(), keepIn(second, 2));
  Spawn(3);
  ASSERT_TRUE(Eventually([&] { return slots_->Waiting() == 3u; }));
  gate_.set_value();
  first = JobSlots::Permit();  // job 1 runs, then the closure, which keeps its slot
  ASSERT_TRUE(Eventually([&] { return Started().size() == 3u && running_ == 0; }));
  EXPECT_EQ(Started(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(slots_->Waiting(), 1u);
  second = JobSlots::Permit();
  ASSERT_TRUE(Eventually([&] { return Started().size() == 4u && running_ == 0; }));
  EXPECT_EQ(Started(), (std::vector<int>{0, 1, 2, 3}));
}

// Run inline by whoever frees the slot, a chain of jobs that each end at
// once (a shutdown) would nest one start inside the other's end.
TEST_F(JobSlotsTest, AWaitingClosureRunsOnTheExecutorNotInWhoeverFreesTheSlot) {
  slots_ = std::make_unique<JobSlots>(1);
  JobSlots::Permit held;
  ASSERT_TRUE(slots_->TryAcquire(held));
  std::promise<bool> ranOnWorker;
  slots_->WhenFree(pool_->executor(),
                   [&](JobSlots::Permit) { ranOnWorker.set_value(pool_->RunsOnWorker()); });
  held = JobSlots::Permit();
  EXPECT_TRUE(ranOnWorker.get_future().get());
}

}  // namespace
}  // namespace tavel
