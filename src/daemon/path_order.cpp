#include "daemon/path_order.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace tavel {

PathOrder::Hold::Hold(Hold&& other) noexcept
    : order_(std::exchange(other.order_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      stamp_(other.stamp_) {}

PathOrder::Hold::Hold(const Hold& other)
    : order_(other.order_), entry_(other.entry_), stamp_(other.stamp_) {
  if (order_ != nullptr) order_->Again(entry_);
}

PathOrder::Hold& PathOrder::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    if (order_ != nullptr) order_->Let(entry_);
    order_ = std::exchange(other.order_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
    stamp_ = other.stamp_;
  }
  return *this;
}

PathOrder::Hold::~Hold() {
  if (order_ != nullptr) order_->Let(entry_);
}

PathOrder::Turn::Turn(Turn&& other) noexcept
    : order_(std::exchange(other.order_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      lastEnded_(other.lastEnded_) {}

PathOrder::Turn& PathOrder::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    Release();
    order_ = std::exchange(other.order_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
    lastEnded_ = other.lastEnded_;
  }
  return *this;
}

PathOrder::Turn::~Turn() { Release(); }

void PathOrder::Turn::Release() {
  if (order_ != nullptr) std::exchange(order_, nullptr)->PassTurn(entry_);
}

PathOrder::Hold PathOrder::Take(const std::string& path) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = entries_.try_emplace(path);
  Entry& entry = it->second;
  if (inserted) entry.path = &it->first;
  ++entry.holds;
  Hold hold;
  hold.order_ = this;
  hold.entry_ = &entry;
  hold.stamp_ = ++clock_;
  return hold;
}

bool PathOrder::TryTurn(const Hold& hold, Turn& turn) {
  Turn taken;
  {
    std::lock_guard lock(mu_);
    if (hold.entry_->turnTaken) return false;
    hold.entry_->turnTaken = true;
    taken.lastEnded_ = hold.entry_->lastEnded;
  }
  taken.order_ = this;
  taken.entry_ = hold.entry_;
  turn = std::move(taken);
  return true;
}

boost::asio::awaitable<PathOrder::Turn> PathOrder::WaitTurn(const Hold& hold) {
  Entry* entry = hold.entry_;
  // Resumed on its own executor, never inline in whoever passes the turn on.
  auto initiate = [this, entry](auto handler) {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
    std::unique_lock lock(mu_);
    if (entry->turnTaken) {
      entry->waiters.emplace_back(std::move(executor), std::move(handler));
      return;
    }
    entry->turnTaken = true;
    lock.unlock();
    boost::asio::post(executor, std::move(handler));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      initiate, boost::asio::use_awaitable);
  Turn turn;
  turn.order_ = this;
  turn.entry_ = entry;
  {
    std::lock_guard lock(mu_);
    turn.lastEnded_ = entry->lastEnded;
  }
  co_return turn;
}

std::size_t PathOrder::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void PathOrder::Again(Entry* entry) {
  std::lock_guard lock(mu_);
  ++entry->holds;
}

void PathOrder::Let(Entry* entry) {
  std::lock_guard lock(mu_);
  --entry->holds;
  EraseIfIdleLocked(entry);
}

void PathOrder::PassTurn(Entry* entry) {
  std::unique_lock lock(mu_);
  entry->lastEnded = ++clock_;
  if (entry->waiters.empty()) {
    entry->turnTaken = false;
    EraseIfIdleLocked(entry);
    return;
  }
  // The turn passes straight to the longest waiter.
  Entry::Waiter next = std::move(entry->waiters.front());
  entry->waiters.pop_front();
  lock.unlock();
  boost::asio::post(next.executor, std::move(next.resume));
}

void PathOrder::EraseIfIdleLocked(Entry* entry) {
  if (entry->holds == 0 && !entry->turnTaken && entry->waiters.empty()) {
    entries_.erase(entries_.find(*entry->path));
  }
}

}  // namespace tavel
