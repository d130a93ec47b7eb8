#include "upload/connection_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One real socket in the table, and curl's socket callback on it at given
// moments.
class ConnectionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    table_.Opened(fds_[0]);
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Curl(std::uint32_t events, ConnectionTable::Clock::duration at) {
    table_.Want(*table_.Find(fds_[0]), events, t0_ + at);
  }
  std::vector<int> Sweep(ConnectionTable::Clock::duration at) {
    return table_.TakeIdle(t0_ + at, 300ms);
  }

  int fds_[2] = {-1, -1};
  ConnectionTable table_;
  const ConnectionTable::Clock::time_point t0_ = ConnectionTable::Clock::now();
};

TEST_F(ConnectionTableTest, IdleRunsFromRemoveUntilCurlWantsTheSocketAgain) {
  Curl(EPOLLOUT, 0ms);
  Curl(EPOLLIN, 10ms);
  EXPECT_THAT(Sweep(10s), IsEmpty());  // a connection in use is never idle
  Curl(0, 1s);                         // the answer is in: back into curl's cache
  EXPECT_THAT(Sweep(1s + 299ms), IsEmpty());
  Curl(EPOLLOUT, 1s + 200ms);  // a new request took it up
  EXPECT_THAT(Sweep(60s), IsEmpty());
  Curl(0, 61s);
  EXPECT_EQ(table_.NextIdleDue(300ms), t0_ + 61s + 300ms);
  EXPECT_THAT(Sweep(61s + 300ms), ElementsAre(fds_[0]));
  EXPECT_THAT(Sweep(90s), IsEmpty());  // shut down once
  EXPECT_EQ(table_.NextIdleDue(300ms), std::nullopt);
}

TEST_F(ConnectionTableTest, ARepeatedRemoveKeepsTheFirstMoment) {
  Curl(EPOLLIN, 0ms);
  Curl(0, 100ms);
  Curl(0, 350ms);
  EXPECT_THAT(Sweep(400ms), ElementsAre(fds_[0]));
}

TEST_F(ConnectionTableTest, AClosedSocketIsForgotten) {
  Curl(0, 0ms);
  table_.Closed(fds_[0]);
  EXPECT_EQ(table_.Find(fds_[0]), nullptr);
  EXPECT_THAT(Sweep(1s), IsEmpty());
  EXPECT_TRUE(table_.empty());
}

}  // namespace
}  // namespace tavel
