#include "daemon/worker_pool.h"

#include <exception>

#include "support/helper_thread.h"
#include "support/logger.h"

namespace tavel {

WorkerPool::WorkerPool() : guard_(io_.get_executor()) {}

Result<std::unique_ptr<WorkerPool>> WorkerPool::Start(int threads) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  pool->threads_.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    Result<std::thread> worker = StartHelperThread([p = pool.get()] {
      for (;;) {
        try {
          p->io_.run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws must not take the worker (and the
          // process) with it; the pool keeps serving the others.
          logger().Error("Worker task failed", {{"error", e.what()}});
        }
      }
    });
    if (!worker.ok()) return Error::Wrap("start worker thread", std::move(worker).error());
    pool->threads_.push_back(std::move(worker).value());
  }
  return pool;
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Shutdown() {
  guard_.reset();
  io_.stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool WorkerPool::RunsOnWorker() const {
  const auto self = std::this_thread::get_id();
  for (const std::thread& t : threads_) {
    if (t.get_id() == self) return true;
  }
  return false;
}

}  // namespace tavel
