#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace tavel {

// Keeps the requests of each path in order, so that no request for a path
// carries content older than a request made for it before: two tasks of
// one path (a file rewritten while its first upload is still owed) make
// their requests one at a time, first come, first served, and content read
// before the last request of the path ended is not sent after it.
//
// A path is held from before its content is read at take-on until its task
// ends (Hold); a task takes the path's turn for each attempt (Turn), and
// within it sends content it read earlier only if NothingSentSince its
// read. State is kept for a path only while it is held. Safe to use from
// any thread; must outlive every Hold and every task awaiting a turn.
class PathOrder {
 public:
  struct Entry;

  // A path held: its entry lives while any Hold of it does. Carries the
  // moment it was taken, before the read it stands for. A copy holds the
  // path as well, with the same stamp.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold& other);
    Hold& operator=(const Hold&) = delete;
    ~Hold();

    bool Held() const { return order_ != nullptr; }
    std::uint64_t stamp() const { return stamp_; }

   private:
    friend class PathOrder;
    PathOrder* order_ = nullptr;
    Entry* entry_ = nullptr;
    std::uint64_t stamp_ = 0;
  };

  // The path's turn to make a request; passed on when destroyed.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    bool Held() const { return order_ != nullptr; }
    // Whether no request of the path has ended since content was read
    // after `stamp` (a Hold's stamp), so that sending it keeps the order.
    // No request of the path ends while the turn is held.
    bool NothingSentSince(std::uint64_t stamp) const { return lastEnded_ < stamp; }

   private:
    friend class PathOrder;
    void Release();
    PathOrder* order_ = nullptr;
    Entry* entry_ = nullptr;
    std::uint64_t lastEnded_ = 0;
  };

  PathOrder() = default;
  PathOrder(const PathOrder&) = delete;
  PathOrder& operator=(const PathOrder&) = delete;

  // Holds `path`, before its content is read.
  Hold Take(const std::string& path);

  // The turn of the held path if it is free now, without waiting.
  bool TryTurn(const Hold& hold, Turn& turn);
  // Completes, through the awaiting coroutine's executor, with the path's
  // turn once every request of the path that came before has ended.
  boost::asio::awaitable<Turn> WaitTurn(const Hold& hold);

  // Paths held now.
  std::size_t Size();

  struct Entry {
    const std::string* path = nullptr;  // the table's key
    std::uint32_t holds = 0;
    bool turnTaken = false;
    // When the last request of the path ended (a stamp); 0 for none.
    std::uint64_t lastEnded = 0;
    // Coroutines waiting for the turn. Boost 1.81's any_completion_handler
    // must never be move-assigned (its move assignment recurses until the
    // stack is gone): the list is only pushed to and popped from, and the
    // deleted assignment keeps it so.
    struct Waiter {
      boost::asio::any_io_executor executor;
      boost::asio::any_completion_handler<void()> resume;

      Waiter(boost::asio::any_io_executor e, boost::asio::any_completion_handler<void()> r)
          : executor(std::move(e)), resume(std::move(r)) {}
      Waiter(Waiter&&) = default;
      Waiter& operator=(Waiter&&) = delete;
    };
    std::list<Waiter> waiters;
  };

 private:
  void Let(Entry* entry);       // a Hold ends
  void Again(Entry* entry);     // a Hold is copied
  void PassTurn(Entry* entry);  // a Turn ends
  void EraseIfIdleLocked(Entry* entry);

  std::mutex mu_;
  std::uint64_t clock_ = 0;  // stamps, under mu_
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tavel
