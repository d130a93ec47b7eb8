#include "daemon/job_slots.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavel {

JobSlots::Permit& JobSlots::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (slots_ != nullptr) slots_->Release();
    slots_ = other.slots_;
    other.slots_ = nullptr;
  }
  return *this;
}

JobSlots::Permit::~Permit() {
  if (slots_ != nullptr) slots_->Release();
}

boost::asio::awaitable<JobSlots::Permit> JobSlots::Acquire() {
  auto wait = [this](auto handler) {
    // Resumed on its own executor, never inline in whoever frees a slot.
    Waiter waiter{boost::asio::get_associated_executor(handler), std::move(handler), {}};
    std::unique_lock lock(mu_);
    if (free_ == 0) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    --free_;
    lock.unlock();
    boost::asio::post(waiter.executor, std::move(waiter.resume));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      wait, boost::asio::use_awaitable);
  co_return Permit(this);
}

bool JobSlots::TryAcquire(Permit& permit) {
  {
    std::lock_guard lock(mu_);
    if (free_ == 0) return false;
    --free_;
  }
  // Outside the lock: a permit that already holds a slot gives it back here, and Release locks mu_
  // itself.
  permit = Permit(this);
  return true;
}

void JobSlots::WhenFree(boost::asio::any_io_executor executor, std::function<void(Permit)> start) {
  std::unique_lock lock(mu_);
  if (free_ == 0) {
    waiters_.push_back(Waiter{std::move(executor), {}, std::move(start)});
    return;
  }
  --free_;
  lock.unlock();
  start(Permit(this));
}

void JobSlots::Release() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    ++free_;
    return;
  }
  // The slot passes straight to the longest waiter.
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  if (next.start) {
    // The permit travels inside the handler, so one that is destroyed without running still gives
    // the slot back.
    boost::asio::post(next.executor,
                      [start = std::move(next.start), permit = Permit(this)]() mutable {
                        start(std::move(permit));
                      });
    return;
  }
  boost::asio::post(next.executor, std::move(next.resume));
}

std::size_t JobSlots::Waiting() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

std::size_t JobSlots::Free() {
  std::lock_guard lock(mu_);
  return free_;
}

}  // namespace tavel
