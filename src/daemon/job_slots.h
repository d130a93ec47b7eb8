#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tavel {

// Bounds how many upload attempts run at once. A burst of thousands of files
// starts thousands of jobs; each running job holds its file's body and a
// pending request, so running them all at once would grow the process by
// hundreds of MiB (far more with large PDFs) without sending any faster
// than the HTTP client's connection limit allows. A job that finds no free
// slot waits as a suspended coroutine, holding no thread, and is resumed on
// its own executor when a running job gives its slot back. Safe to use from
// any thread; must outlive every job that acquired or awaits a slot.
class JobSlots {
 public:
  // Holds one slot; gives it back when destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    bool Held() const { return slots_ != nullptr; }

   private:
    friend class JobSlots;
    explicit Permit(JobSlots* slots) : slots_(slots) {}
    JobSlots* slots_ = nullptr;
  };

  explicit JobSlots(std::size_t limit) : free_(limit) {}
  JobSlots(const JobSlots&) = delete;
  JobSlots& operator=(const JobSlots&) = delete;

  // Completes, always through the awaiting coroutine's executor, once a
  // slot is free; waiters are served first come, first served.
  boost::asio::awaitable<Permit> Acquire();

  // Takes a slot if one is free at this moment, without waiting and
  // without passing through the executor; false when none is (a slot that
  // comes free goes to the waiters first).
  bool TryAcquire(Permit& permit);

  // Calls `start` with a slot: at once, on the calling thread, when one is
  // free; otherwise through `executor`, when it is this caller's turn among
  // all waiters (never inline in whoever frees the slot, which may be a job
  // that `start` begins, ending at once). A job that is yet to begin waits
  // this way as a small closure rather than as a suspended coroutine of a
  // few KiB, which is what a burst of thousands of files costs in memory.
  void WhenFree(boost::asio::any_io_executor executor, std::function<void(Permit)> start);

  // Jobs waiting for a slot.
  std::size_t Waiting();
  // Slots free at this moment.
  std::size_t Free();

 private:
  void Release();

  std::mutex mu_;
  std::size_t free_;
  // A coroutine in Acquire (executor and resume) or a closure of WhenFree
  // (start). Boost's any_completion_handler must never be move-assigned (its
  // move assignment recurses until the stack is gone): the deque is only
  // pushed to and popped from, and the deleted assignment keeps it so.
  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> resume;
    std::function<void(Permit)> start;

    Waiter(boost::asio::any_io_executor e, boost::asio::any_completion_handler<void()> r,
           std::function<void(Permit)> s)
        : executor(std::move(e)), resume(std::move(r)), start(std::move(s)) {}
    Waiter(Waiter&&) = default;
    Waiter& operator=(Waiter&&) = delete;
  };
  std::deque<Waiter> waiters_;
};

}  // namespace tavel
