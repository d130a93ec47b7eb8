#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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
class Debouncer {
 public:
  using Handler = std::function<void(const std::string& path)>;
  using Duration = std::chrono::steady_clock::duration;
  // Which pending paths Pending() counts; every path when empty.
  using Counts = std::function<bool(const std::string& path)>;

  Debouncer(boost::asio::any_io_executor executor, Duration delay, Handler handler,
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
  std::shared_ptr<Core> core_;
};

std::unique_ptr<Debouncer> NewDebouncer(boost::asio::any_io_executor executor,
                                        Debouncer::Duration delay, Debouncer::Handler handler,
                                        Debouncer::Counts counts = {});

}  // namespace tavel
