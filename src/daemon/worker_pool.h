#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "support/result.h"

namespace tavel {

// The daemon's one io_context, run by a few worker threads: debounce
// timers, handler calls (hashing) and upload jobs all run there, so a
// pending timer or a waiting job costs no thread. Threads start in Start
// and are joined by Shutdown (or destruction), which drops work not yet
// run; call it only once nothing needs the pool any more.
class WorkerPool {
 public:
  // Starts `threads` workers; fails when the system refuses a thread.
  static Result<std::unique_ptr<WorkerPool>> Start(int threads);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // True on one of this pool's workers.
  bool RunsOnWorker() const;
  void Shutdown();

 private:
  WorkerPool();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace tavel
