#include "support/cancellation.h"

#include <string.h>

#include <csignal>

namespace tavel {

CancellationContext::Subscription::Subscription(Subscription&& other) noexcept
    : ctx_(other.ctx_), it_(other.it_) {
  // Leaves the source empty, so that just one handle erases the list entry.
  other.ctx_ = nullptr;
}

CancellationContext::Subscription& CancellationContext::Subscription::operator=(
    Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    ctx_ = other.ctx_;
    it_ = other.it_;
    other.ctx_ = nullptr;
  }
  return *this;
}

CancellationContext::Subscription::~Subscription() { Reset(); }

void CancellationContext::Subscription::Reset() {
  if (ctx_ == nullptr) return;
  std::lock_guard lock(ctx_->mu_);
  ctx_->callbacks_.erase(it_);
  ctx_ = nullptr;
}

void CancellationContext::Cancel(std::string cause) {
  std::lock_guard lock(mu_);
  // Later calls leave here, before the cause or the callbacks are touched.
  if (cancelled_) return;
  cancelled_ = true;
  cause_ = std::move(cause);
  // Under the lock on purpose: a Subscription being dropped on another
  // thread waits until its callback has returned.
  for (auto& callback : callbacks_) callback();
  cv_.notify_all();
}

void CancellationContext::CancelForSignal(int signo) {
  Cancel(SignalName(signo) + " signal received");
}

bool CancellationContext::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

Error CancellationContext::Err() const { return Error("context canceled"); }

Error CancellationContext::Cause() const {
  std::lock_guard lock(mu_);
  // Err() takes no lock, so it can be called while mu_ is held.
  if (cause_.empty()) return Err();
  return Error(cause_);
}

CancellationContext::Subscription CancellationContext::OnCancel(
    std::function<void()> callback) const {
  std::lock_guard lock(mu_);
  if (cancelled_) {
    callback();
    // An empty handle: nothing was stored, so its Reset does nothing.
    return Subscription();
  }
  callbacks_.push_back(std::move(callback));
  return Subscription(this, std::prev(callbacks_.end()));
}

void CancellationContext::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return cancelled_; });
}

bool CancellationContext::WaitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mu_);
  // Gives the flag's value even on a timeout, so a cancel at the last moment still counts.
  return cv_.wait_for(lock, timeout, [this] { return cancelled_; });
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGXCPU:
      return "CPU time limit exceeded";
    default:
      return "signal " + std::to_string(signo);
  }
}

std::string SignalAbbreviation(int signo) {
  const char* abbreviation = sigabbrev_np(signo);
  if (abbreviation == nullptr) return "signal " + std::to_string(signo);
  return std::string("SIG") + abbreviation;
}

}  // namespace tavel
