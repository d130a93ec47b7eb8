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
          JobSlots::Permit permit = co_await slots_.Acquire();
          {
            std::lock_guard lock(mu_);
            started_.push_back(id);
            on_worker_ = on_worker_ && pool_->RunsOnWorker();
          }
          peak_ = std::max(peak_.load(), ++running_);
          release_.wait();
          --running_;
        },
        boost::asio::detached);
  }
  std::vector<int> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

  std::unique_ptr<WorkerPool> pool_ = testing::StartPool(4);
  JobSlots slots_{2};
  std::promise<void> gate_;
  std::shared_future<void> release_ = gate_.get_future().share();
  std::mutex mu_;
  std::vector<int> started_;
  bool on_worker_ = true;
  std::atomic<int> running_{0};
  std::atomic<int> peak_{0};
};

TEST_F(JobSlotsTest, AtMostTheLimitRunAndWaitersFollowInOrder) {
  Spawn(1);
  Spawn(2);
  ASSERT_TRUE(Eventually([&] { return Started().size() == 2; }));
  for (int id = 3; id <= 5; ++id) {
    Spawn(id);
    ASSERT_TRUE(Eventually([&] { return slots_.Waiting() == static_cast<std::size_t>(id - 2); }));
  }
  EXPECT_EQ(Started().size(), 2u);
  gate_.set_value();
  ASSERT_TRUE(Eventually([&] { return Started().size() == 5 && running_ == 0; }));
  EXPECT_LE(peak_.load(), 2);
  const std::vector<int> started = Started();
  EXPECT_EQ(std::vector<int>(started.begin() + 2, started.end()), (std::vector<int>{3, 4, 5}));
  EXPECT_TRUE(on_worker_);
}

}  // namespace
}  // namespace tavel
