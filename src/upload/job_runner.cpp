/*
 * Starts upload jobs on strands of their own and gives them a wait that cancellation can cut
 * short.
 */
#include "upload/job_runner.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "support/logger.h"

namespace tavel {

namespace asio = boost::asio;

void SpawnJob(asio::any_io_executor executor, WaitGroup& wg, Task<void> job) {
  // Raised before the spawn, so a Wait() that follows cannot miss the job. The completion handler
  // keeps a reference to `wg`, which must outlive it.
  wg.Add(1);
  asio::co_spawn(asio::make_strand(executor), std::move(job), [&wg](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logger().Error("Upload task ended unexpectedly", {{"error", ex.what()}});
      } catch (...) {
        logger().Error("Upload task ended unexpectedly");
      }
    }
    wg.Done();
  });
}

Task<bool> SleepUnlessCancelled(const CancellationContext& ctx,
                                std::chrono::steady_clock::duration duration) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Shared with the cancel callback, which may run on any thread and so
  // only posts the cancel to the job's own executor.
  auto timer = std::make_shared<asio::steady_timer>(ex, duration);
  // A posted cancel runs only once this coroutine has suspended, so it finds the wait already
  // pending.
  CancellationContext::Subscription onCancel =
      ctx.OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  // as_tuple returns a cancelled wait as an error code instead of throwing; the context alone
  // decides the result.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ctx.Cancelled();
}

}  // namespace tavel
