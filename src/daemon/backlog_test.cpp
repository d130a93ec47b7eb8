#include "daemon/backlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "daemon/daemon_testutil.h"

namespace tavel {
namespace {

using ::testing::ElementsAre;
using testing::Eventually;

class BacklogTest : public ::testing::Test {
 protected:
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

  std::unique_ptr<WorkerPool> pool_ = testing::StartPool(2);
  std::atomic<int> room_{0};
  std::mutex mu_;
  std::vector<std::string> started_;
  Backlog backlog_{pool_->executor(), [this] { return room_.load() > 0; },
                   [this](const std::string& path, bool resumed) {
                     --room_;
                     std::lock_guard lock(mu_);
                     started_.push_back(path + (resumed ? " resumed" : " missed"));
                   }};
};

TEST_F(BacklogTest, HandsPathsOnInOrderOnlyWhileThereIsRoom) {
  backlog_.Add("/in/a.json", true);
  backlog_.Add("/in/b.json", false);
  backlog_.Add("/in/c.json", false);
  room_ = 2;
  ASSERT_TRUE(Eventually([&] { return Started().size() == 2; }));
  EXPECT_EQ(backlog_.Left(), 1u);
  room_ = 5;
  ASSERT_TRUE(Eventually([&] { return backlog_.Left() == 0; }));
  EXPECT_THAT(Started(),
              ElementsAre("/in/a.json resumed", "/in/b.json missed", "/in/c.json missed"));
}

TEST_F(BacklogTest, StopSaysHowManyAreLeftAndHandsOnNoMore) {
  backlog_.Add("/in/a.json", true);
  backlog_.Add("/in/b.json", true);
  EXPECT_EQ(backlog_.Stop(), 2u);
  room_ = 5;
  backlog_.Add("/in/c.json", true);
  EXPECT_EQ(backlog_.Left(), 0u);
  EXPECT_TRUE(Started().empty());
}

}  // namespace
}  // namespace tavel
