#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tavel {

// Files from before this start that are to be sent now: those an earlier
// run owed, and, with --send-missed, those that arrived while the daemon
// was stopped. There may be thousands; taken on all at once they would
// fill every upload slot and connection ahead of the alarms that arrive
// now, and cost a task each in memory. The backlog hands them on one at a
// time, in the order added, only while `room` says the daemon has room for
// one more (few tasks in hand, slots left for new alarms), and looks again
// every kLookEvery while it is not empty; an empty backlog costs nothing.
// `start` runs on `executor`'s threads, never on the caller's, one call at
// a time. Add and Stop may be called from any thread; destruction stops.
class Backlog {
 public:
  // `resumed`: owed by an earlier run, rather than missed.
  using Start = std::function<void(const std::string& path, bool resumed)>;
  using Room = std::function<bool()>;

  static constexpr std::chrono::milliseconds kLookEvery{10};

  Backlog(boost::asio::any_io_executor executor, Room room, Start start);
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;
  ~Backlog();

  // Queues `path` behind those added before; ignored once stopped.
  void Add(std::string path, bool resumed);

  // No path is handed on from now on; waits for a call of `start` under
  // way and returns how many paths were left unsent.
  std::size_t Stop();

  // Paths not yet handed on.
  std::size_t Left();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tavel
