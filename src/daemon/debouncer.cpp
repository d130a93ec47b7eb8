// The debouncer keeps one asio timer per path that had a create or write
// event within the last quiet period. Handle restarts the path's timer on
// every further event; when the timer fires, its completion runs on a worker
// of the executor, removes the path's entry and calls the handler.
//
// The tricky moment is a timer that has just expired while a new event for
// its path arrives. asio has then already queued the completion with
// success: expires_after can no longer cancel it, it only arms the timer
// again for a fresh wait. Left alone, the stale completion would call the
// handler at once, perhaps while the writer is still in the middle of the
// file, and the fresh wait would call it a second time after the quiet
// period. Each wait therefore carries a generation number, and the entry
// holds the generation of the wait that currently counts: a completion
// whose generation is not the entry's finds that a newer event superseded
// it and does nothing. A burst thus yields exactly one handler call, a full
// quiet period after its last event, whatever the timing of the race.
// Completions of cancelled waits (restart or Stop) come with
// operation_aborted and are dropped before they touch any state.
//
// Stop sets `stopped` and cancels every timer under the lock; `inflight`
// only grows under that same lock while `stopped` is false, so once Stop
// releases it no new handler call can begin, and waiting for `inflight` to
// drop to zero covers every call this debouncer will ever make. The handler
// runs with no lock held, so Stop cannot deadlock against it, and pending
// completions hold the shared state alive, not the Debouncer object.
#include "daemon/debouncer.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "support/logger.h"

namespace tavel {

struct Debouncer::Core : std::enable_shared_from_this<Debouncer::Core> {
  struct Timer {
    explicit Timer(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::uint64_t generation = 0;
  };

  Core(boost::asio::any_io_executor ex, Duration d, Handler h)
      : executor(std::move(ex)), delay(d), handler(std::move(h)) {}

  // Arms `t` for a full delay from now as a new generation. Under mu.
  void Arm(Timer& t, const std::string& path) {
    t.timer.expires_after(delay);  // cancels the previous wait, if pending
    t.generation = ++last_generation;
    t.timer.async_wait([core = shared_from_this(), path, gen = t.generation](
                           const boost::system::error_code& ec) { core->Fire(path, gen, ec); });
  }

  void Fire(const std::string& path, std::uint64_t gen, const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      auto it = timers.find(path);
      if (it == timers.end() || it->second->generation != gen) return;
      timers.erase(it);
      std::lock_guard count_lock(inflight_mu);
      ++inflight;
    }
    struct Done {
      Core& core;
      ~Done() {
        std::lock_guard lock(core.inflight_mu);
        if (--core.inflight == 0) core.inflight_cv.notify_all();
      }
    } done{*this};
    logger().Info("Debouncer: File event triggered", {{"file", path}});
    handler(path);
  }

  const boost::asio::any_io_executor executor;
  const Duration delay;
  const Handler handler;

  std::mutex mu;  // guards timers, stopped, last_generation
  std::unordered_map<std::string, std::unique_ptr<Timer>> timers;
  bool stopped = false;
  std::uint64_t last_generation = 0;

  std::mutex inflight_mu;
  std::condition_variable inflight_cv;
  int inflight = 0;  // raised only under mu while !stopped
};

Debouncer::Debouncer(boost::asio::any_io_executor executor, Duration delay, Handler handler)
    : core_(std::make_shared<Core>(std::move(executor), delay, std::move(handler))) {}

Debouncer::~Debouncer() { Stop(); }

std::unique_ptr<Debouncer> NewDebouncer(boost::asio::any_io_executor executor,
                                        Debouncer::Duration delay, Debouncer::Handler handler) {
  return std::make_unique<Debouncer>(std::move(executor), delay, std::move(handler));
}

void Debouncer::Handle(const NotifierEvent& event) {
  if (!event.Has(kOpCreate) && !event.Has(kOpWrite)) return;
  Core& c = *core_;
  std::lock_guard lock(c.mu);
  if (c.stopped) return;
  if (auto it = c.timers.find(event.path); it != c.timers.end()) {
    c.Arm(*it->second, event.path);
    logger().Debug("Debouncer: reset timer", {{"file", event.path}});
    return;
  }
  logger().Debug("Debouncer: new timer", {{"file", event.path}});
  auto timer = std::make_unique<Core::Timer>(c.executor);
  c.Arm(*timer, event.path);
  c.timers.emplace(event.path, std::move(timer));
}

std::vector<std::string> Debouncer::Stop() {
  Core& c = *core_;
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(c.mu);
    c.stopped = true;
    dropped.reserve(c.timers.size());
    // An entry whose timer has expired but whose completion has not run yet
    // is dropped here too: that completion now finds the debouncer stopped.
    for (auto& [path, timer] : c.timers) {
      timer->timer.cancel();
      dropped.push_back(path);
    }
    c.timers.clear();
  }
  {
    std::unique_lock lock(c.inflight_mu);
    c.inflight_cv.wait(lock, [&] { return c.inflight == 0; });
  }
  std::sort(dropped.begin(), dropped.end());
  return dropped;
}

std::size_t Debouncer::Pending() {
  std::lock_guard lock(core_->mu);
  return core_->timers.size();
}

}  // namespace tavel
