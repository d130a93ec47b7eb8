#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <optional>

#include "support/cancellation.h"
#include "support/wait_group.h"

namespace tavel {

// How upload jobs run.
//
// The daemon owns one boost::asio::io_context and runs it on a small pool of
// worker threads (two to four is plenty; see Uploader for the one extra
// thread the transport adds). Every upload job is a C++20 coroutine on that
// context, each on a strand of its own so that its timer and its cancellation
// never race. A job that waits, for its back-off timer or for an answer,
// holds no thread: it is a suspended coroutine frame of a few KiB plus one
// timer, so thousands of jobs fit in a few MiB and a burst of files never
// adds threads. The blocking parts of a job are short file operations
// (reading the file, writing a quarantine copy); they run on the worker
// that resumed the job.
//
// Shutdown: cancel the CancellationContext (waits end at once, requests in
// flight are aborted), then Wait() on the WaitGroup the jobs were started
// with, while the worker threads keep running the context.
//
// The rule for every co_await: g++ 12 destroys some objects made inside a
// co_await expression twice, even at -O0 (a braced temporary, an aggregate
// bound to a const reference, a lambda whose captures have destructors),
// which frees memory twice or reads a destroyed object. Name such an object
// on a line of its own, then co_await with it:
//
//     UploadJobOptions options{.quarantine = false};
//     Task<UploadOutcome> job = uploader.runUploadJob(..., std::move(options));
//     UploadOutcome outcome = co_await std::move(job);
//
// scripts/check-co-await.py, run by scripts/test.sh, fails on a co_await
// expression that holds a `{` or a lambda with captures.
template <typename T = void>
using Task = boost::asio::awaitable<T>;

// Starts `job` on a new strand of `executor`, counted in `wg`: the count is
// raised before this returns and lowered when the job has ended. An
// exception escaping a job (only an allocation failure can) is logged.
void SpawnJob(boost::asio::any_io_executor executor, WaitGroup& wg, Task<void> job);

// Waits `duration`, or less when `ctx` is cancelled meanwhile. Returns true
// when the context is cancelled at the end of the wait.
Task<bool> SleepUnlessCancelled(const CancellationContext& ctx,
                                std::chrono::steady_clock::duration duration);

// Runs `task` to its end on the calling thread, on a private io_context;
// for tests and one-off callers.
template <typename T>
T RunBlocking(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Runs `task` on a strand of `executor` (a pool that runs elsewhere) and
// blocks the calling thread until it has ended.
template <typename T>
T RunOn(boost::asio::any_io_executor executor, Task<T> task) {
  std::promise<T> done;
  boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(task),
                        [&done](std::exception_ptr e, T value) {
                          if (e) {
                            done.set_exception(e);
                          } else {
                            done.set_value(std::move(value));
                          }
                        });
  return done.get_future().get();
}

inline void RunBlocking(Task<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavel
