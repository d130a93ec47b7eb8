#include "daemon/path_order.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "daemon/daemon_testutil.h"

namespace tavel {
namespace {

using testing::Eventually;

TEST(PathOrder, ContentReadBeforeTheLastRequestEndedIsNotSentAfterIt) {
  PathOrder order;
  PathOrder::Hold first = order.Take("/d/a.json");   // read, then its task waits
  PathOrder::Hold second = order.Take("/d/a.json");  // a rewrite, read later
  PathOrder::Hold other = order.Take("/d/b.json");
  {
    PathOrder::Turn turn;
    ASSERT_TRUE(order.TryTurn(second, turn));
    EXPECT_TRUE(turn.NothingSentSince(second.stamp()));
    PathOrder::Turn again;
    EXPECT_FALSE(order.TryTurn(first, again));  // one request of a path at a time
    PathOrder::Turn elsewhere;
    EXPECT_TRUE(order.TryTurn(other, elsewhere));
  }  // the second's request ends
  PathOrder::Turn turn;
  ASSERT_TRUE(order.TryTurn(first, turn));
  EXPECT_FALSE(turn.NothingSentSince(first.stamp()));
  PathOrder::Hold third = order.Take("/d/a.json");
  EXPECT_TRUE(turn.NothingSentSince(third.stamp()));
}

TEST(PathOrder, APathIsKeptOnlyWhileHeld) {
  PathOrder order;
  {
    PathOrder::Hold a = order.Take("/d/a.json");
    PathOrder::Hold b = order.Take("/d/b.json");
    PathOrder::Hold a2 = std::move(a);
    EXPECT_EQ(order.Size(), 2u);
  }
  EXPECT_EQ(order.Size(), 0u);
}

// Tasks of one path waiting for its turn get it one after another, in the
// order they asked; another path's task does not wait for them.
TEST(PathOrder, WaitingTasksTakeThePathsTurnInArrivalOrder) {
  PathOrder order;
  std::mutex mu;
  std::vector<int> ran;
  std::map<int, std::promise<void>> gates;
  for (int id = 1; id <= 4; ++id) gates[id];
  std::vector<PathOrder::Hold> holds;
  holds.reserve(8);  // the tasks keep pointers into it
  PathOrder::Turn first;
  holds.push_back(order.Take("/d/a.json"));
  ASSERT_TRUE(order.TryTurn(holds.back(), first));
  std::unique_ptr<WorkerPool> pool = testing::StartPool(2);
  // One strand for the tasks of one path, so that they ask in the order
  // they are spawned.
  auto strandA = boost::asio::make_strand(pool->executor());
  auto strandB = boost::asio::make_strand(pool->executor());
  auto spawn = [&](int id, const std::string& path) {
    holds.push_back(order.Take(path));
    boost::asio::co_spawn(
        path == "/d/a.json" ? strandA : strandB,
        [&, id, hold = &holds.back()]() -> boost::asio::awaitable<void> {
          boost::asio::awaitable<PathOrder::Turn> wait = order.WaitTurn(*hold);
          PathOrder::Turn turn = co_await std::move(wait);
          {
            std::lock_guard lock(mu);
            ran.push_back(id);
          }
          gates[id].get_future().wait();
        },
        boost::asio::detached);
  };
  auto ranSoFar = [&] {
    std::lock_guard lock(mu);
    return ran;
  };
  spawn(1, "/d/a.json");
  spawn(2, "/d/a.json");
  spawn(3, "/d/b.json");
  ASSERT_TRUE(Eventually([&] { return ranSoFar() == std::vector<int>{3}; }));
  first = PathOrder::Turn();
  ASSERT_TRUE(Eventually([&] { return ranSoFar() == std::vector<int>{3, 1}; }));
  gates[1].set_value();
  ASSERT_TRUE(Eventually([&] { return ranSoFar() == std::vector<int>{3, 1, 2}; }));
  gates[2].set_value();
  gates[3].set_value();
  pool->Shutdown();
}

}  // namespace
}  // namespace tavel
