#include "daemon/worker_pool.h"

#include <boost/asio/steady_timer.hpp>
#include <exception>

#include "support/helper_thread.h"
#include "support/logger.h"

namespace tavel {

WorkerPool::WorkerPool() : guard_(io_.get_executor()) {}

Result<std::unique_ptr<WorkerPool>> WorkerPool::Start(int threads) {
  std::unique_ptr<WorkerPool> pool;
  try {
    pool.reset(new WorkerPool());
    // Asio makes its reactor (epoll, its wake-up and timer descriptors) on
    // first use and throws when it cannot. Made here, a failure ends
    // start-up with an error; made in a worker, it would fail every run.
    boost::asio::steady_timer reactor(pool->io_);
  } catch (const std::exception& e) {
    return Error(std::string("create the event loop: ") + e.what());
  }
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
