#include "support/wait_group.h"

#include <cstdlib>

namespace tavel {

void WaitGroup::Add(std::int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  // A negative count means a task ended twice: a bug worth stopping for.
  if (count_ < 0) std::abort();
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

std::int64_t WaitGroup::Count() {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace tavel
