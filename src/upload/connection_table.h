#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tavel {

// The connection sockets the transport opened for curl, and the one place
// that says what each is doing. Owned and used by the transport thread only
// (curl's socket callbacks run there too); not locked.
//
// "Idle" means exactly one thing: curl's socket callback last said
// CURL_POLL_REMOVE for the socket, so no transfer waits on it and it sits in
// curl's connection cache. Any later IN or OUT interest (a new request
// picked it up) ends the idle time at once. The sweep may shut down only an
// idle connection: one with a request on it is never cut, so curl never
// has a reason to send that request again.
class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Connection {
    ino_t inode = 0;  // the socket's inode: the descriptor number is reused, this is not
    // What curl wants to hear of (EPOLLIN and EPOLLOUT bits), 0 once it
    // removed the socket from its interest set.
    std::uint32_t wanted = 0;
    // What the transport's epoll set watches (0: not in the set). An idle
    // socket stays in the set, so that taking it up again costs nothing
    // there; an event on it while idle takes it out.
    std::uint32_t watched = 0;
    // Since when curl has not wanted the socket; empty while a transfer
    // uses it, and once the sweep has shut it down.
    std::optional<Clock::time_point> idleSince;
  };

  // curl opened socket `fd` for a transfer that is connecting: in use.
  void Opened(int fd);
  // curl closed `fd`.
  void Closed(int fd);
  // The connection on `fd`, or nullptr for a socket that is not ours (a
  // resolver's).
  Connection* Find(int fd);

  // curl's socket callback for one of ours: `events` is what it now wants
  // (0 for CURL_POLL_REMOVE). Starts or ends the idle time.
  void Want(Connection& c, std::uint32_t events, Clock::time_point now);

  // The connections idle for `limit` or longer, which the caller shuts
  // down; they are no longer counted as idle. Only live sockets of ours
  // are returned.
  std::vector<int> TakeIdle(Clock::time_point now, Clock::duration limit);
  // When the next idle connection reaches `limit`, if any is idle.
  std::optional<Clock::time_point> NextIdleDue(Clock::duration limit) const;

  bool empty() const { return connections_.empty(); }

 private:
  std::unordered_map<int, Connection> connections_;
};

}  // namespace tavel
