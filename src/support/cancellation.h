#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "support/error.h"

namespace tavel {

// The daemon's shutdown flag: cancelled once (the first Cancel wins, later
// calls change nothing) and read by the event loop, every upload job, every
// back-off wait and every request in flight.
//
// Observers either poll Cancelled() or register a callback with OnCancel();
// the callback runs once, on the thread that cancels (or at once, on the
// registering thread, when the context is already cancelled). Callbacks run
// under the context's lock so that dropping a Subscription waits for a
// callback under way: they must be short, must not block and must not call
// back into this context (posting to an executor or waking a poll loop is
// what they are for). All members are safe to call from any thread; the
// context must outlive every Subscription and every job that reads it.
class CancellationContext {
 public:
  // Keeps a callback registered; unregisters it when destroyed. Movable,
  // not copyable.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class CancellationContext;
    Subscription(const CancellationContext* ctx, std::list<std::function<void()>>::iterator it)
        : ctx_(ctx), it_(it) {}
    void Reset();

    const CancellationContext* ctx_ = nullptr;
    std::list<std::function<void()>>::iterator it_;
  };

  CancellationContext() = default;
  CancellationContext(const CancellationContext&) = delete;
  CancellationContext& operator=(const CancellationContext&) = delete;

  // Cancels with `cause` as the reason ("terminated signal received").
  void Cancel(std::string cause);
  // Cancels with "<signal name> signal received": "interrupt" for SIGINT,
  // "terminated" for SIGTERM.
  void CancelForSignal(int signo);

  bool Cancelled() const;
  // "context canceled" once cancelled.
  Error Err() const;
  // The reason given to Cancel, as an error; "context canceled" when none
  // was given.
  Error Cause() const;

  [[nodiscard]] Subscription OnCancel(std::function<void()> callback) const;

  // Blocks until cancelled, or until `timeout` has passed; true when
  // cancelled.
  void Wait() const;
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::list<std::function<void()>> callbacks_;
  bool cancelled_ = false;
  std::string cause_;
};

// The name of a signal as the records show it: "interrupt", "terminated",
// "hangup", "quit", "CPU time limit exceeded"; "signal <n>" for others.
std::string SignalName(int signo);

// "SIGHUP", "SIGUSR1": the signal's short name; "signal <n>" for a number
// that names none.
std::string SignalAbbreviation(int signo);

}  // namespace tavel
