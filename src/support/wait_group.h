#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tavel {

// Counts tasks that were started and have not ended yet, so that shutdown
// can wait for all of them. Add before the task starts, Done when it ends;
// Wait blocks until the count is zero. Safe to use from any thread.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(std::int64_t n = 1);
  void Done();
  void Wait();
  std::int64_t Count();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
};

}  // namespace tavel
