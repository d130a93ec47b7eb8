#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/notifier.h"

namespace tavel {

// Turns a burst of create/write events for one path into one handler call,
// made once the path has been quiet for `delay`. Timers are asio timers on
// `executor`, so a pending path costs no thread; callbacks and handler calls
// run on the threads that run the executor, which must not be the thread
// that calls Handle or Stop (and a handler must not call Stop). Handle and
// Stop are meant for one thread, the daemon's event loop; the handler may
// run on several workers at once, for different paths. Destruction stops.
//
// A path may also be handed on before its quiet period ends, when its
// writer has closed it whole (Closed, then TakeNow from a worker): once,
// and only if no create or write event of it came after the close.
class Debouncer {
 public:
  using Handler = std::function<void(const std::string& path)>;
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;
  // A handler that is also told when the path's last create or write event
  // came.
  using TimedHandler = std::function<void(const std::string& path, Clock::time_point lastEvent)>;
  // Which pending paths Pending() counts; every path when empty.
  using Counts = std::function<bool(const std::string& path)>;

  Debouncer(boost::asio::any_io_executor executor, Duration delay, Handler handler,
            Counts counts = {});
  Debouncer(boost::asio::any_io_executor executor, Duration delay, TimedHandler handler,
            Counts counts = {});
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;
  ~Debouncer();

  // Starts or restarts the path's quiet period for a create or write
  // event; ignores every other event, and everything once stopped.
  void Handle(const NotifierEvent& event);

  // Cancels every pending quiet period and returns once every handler call
  // under way has returned. No handler call starts afterwards. Returns the
  // paths whose quiet period it cancelled, in byte order (empty when already
  // stopped), so that the caller can say which files were dropped.
  std::vector<std::string> Stop();

  // Paths whose quiet period is running, of those that `counts` admits.
  std::size_t Pending();

 private:
  struct Core;

 public:
  // The claim, made at a writer's close of a path (or its move in) while
  // the path's quiet period runs, to hand it on before that period ends.
  // While it lives it counts as a handler call under way: Stop waits for
  // it. Movable, not copyable; any thread may hold and destroy it.
  class Closing {
   public:
    Closing(Closing&& other) noexcept = default;
    Closing& operator=(Closing&& other) noexcept;
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;
    ~Closing();

    const std::string& path() const { return path_; }
    // When the close was handed over: the path's last event.
    Clock::time_point at() const { return at_; }

   private:
    friend class Debouncer;
    Closing(std::shared_ptr<Core> core, std::string path, std::uint64_t generation,
            Clock::time_point at);
    void Leave();

    std::shared_ptr<Core> core_;
    std::string path_;
    std::uint64_t generation_ = 0;
    Clock::time_point at_;
  };

  // For a close or move-in event of `path` (the event loop's thread, after
  // Handle of the same event): a Closing when the path's quiet period runs,
  // nothing when it does not or the debouncer is stopped.
  std::optional<Closing> Closed(const std::string& path);
  // Whether the path of `closing` may still be handed on by it: no create
  // or write event of it since, its quiet period neither ended nor stopped.
  bool Current(const Closing& closing);
  // When Current: ends the path's quiet period without a handler call and
  // writes the INFO record "Debouncer: File event triggered"; true, and the
  // caller then hands the path on itself, in the handler's place, before it
  // lets `closing` go. Otherwise nothing is done; false.
  bool TakeNow(const Closing& closing);

 private:
  std::shared_ptr<Core> core_;
};

std::unique_ptr<Debouncer> NewDebouncer(boost::asio::any_io_executor executor,
                                        Debouncer::Duration delay, Debouncer::Handler handler,
                                        Debouncer::Counts counts = {});
std::unique_ptr<Debouncer> NewDebouncer(boost::asio::any_io_executor executor,
                                        Debouncer::Duration delay, Debouncer::TimedHandler handler,
                                        Debouncer::Counts counts = {});

}  // namespace tavel
