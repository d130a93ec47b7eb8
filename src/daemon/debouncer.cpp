// The debouncer keeps, for every path that had a create or write event
// within the last quiet period, the deadline of its quiet period, and one
// asio timer for all of them. Every event appends (deadline, path,
// generation) to a queue; the quiet period is the same for every path, so
// deadlines only grow along the queue and its front is always the next one
// due. The timer waits for the front. An event for a path that is already
// pending restarts its quiet period by moving the path's deadline and
// generation forward and queueing the new deadline; the entry queued
// before is left where it is and is recognised as superseded when it
// reaches the front, because its generation is no longer the path's. A
// burst of thousands of files thus costs one hash-table operation and one
// queue append per event, not a timer each, and the timer is armed once per
// wake-up rather than once per event.
//
// When the timer fires, a worker takes the due entries from the front under
// the lock: superseded ones are dropped, the others leave the table and are
// counted in `inflight`. It takes at most kBatch of them; if more are due,
// it first posts a drain for the rest, so that another worker goes on in
// parallel and a large file being hashed holds up only its own batch. Then
// it writes the record and calls the handler for each path of its batch,
// with no lock held, and before each call it looks at `stopped`: a path
// whose call had not begun when Stop came is dropped, like a timer whose
// callback had not yet run.
//
// The race of a deadline that has passed while a new event for its path
// arrives is settled by the same generation: the event moves the path's
// generation forward under the lock, so whichever drain reaches the old
// entry drops it, and the path is handed on once, a full quiet period
// after its last event.
//
// A path whose writer closed it whole may be handed on before its quiet
// period ends. The close gives a Closing that carries the path's generation
// at that moment; a worker looks at the file and, if it is whole, takes
// the lock: only if the generation is still the path's (no event since the
// close) and the path is still in the table (its period has not ended) is
// it handed on, and its node is marked taken. A taken node counts as not
// pending; it stays in the table only while entries of `due` point at it,
// and the last of them erases it, while a new event makes it pending again
// like a new path. So a path is handed on once per burst, whichever comes
// first, its close or the end of its quiet period. A Closing counts in
// `inflight` from its making to its end, so Stop waits for it too.
//
// Stop sets `stopped`, cancels the timer and empties the table and the
// queue under the lock; `inflight` only grows under that same lock while
// `stopped` is false, so once Stop releases it no new handler call can
// begin, and waiting for `inflight` to drop to zero covers every call this
// debouncer will ever make. The handler runs with no lock held, so Stop
// cannot deadlock against it, and the timer's completions and posted drains
// hold the shared state alive, not the Debouncer object.
#include "daemon/debouncer.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "support/logger.h"

namespace tavel {

namespace {

// Paths one drain hands on before it leaves the rest to another worker.
constexpr std::size_t kBatch = 64;

}  // namespace

struct Debouncer::Core : std::enable_shared_from_this<Debouncer::Core> {
  using Clock = std::chrono::steady_clock;

  struct Pending {
    std::uint64_t generation = 0;
    std::size_t queued = 0;  // entries of `due` that point at this path
    bool taken = false;      // handed on at its close; no longer pending
  };
  using Table = std::unordered_map<std::string, Pending>;

  // The key of a Table node stays put until the node is erased, and a node
  // is erased only once no entry of `due` points at it (see Take).
  struct Due {
    Clock::time_point deadline;
    std::uint64_t generation;
    const std::string* path;
  };

  // A path handed on by a drain, with its last event.
  struct Handed {
    std::string path;
    Clock::time_point lastEvent;
  };

  Core(boost::asio::any_io_executor ex, Duration d, TimedHandler h, Counts c)
      : executor(std::move(ex)),
        delay(d),
        handler(std::move(h)),
        counts(std::move(c)),
        timer(executor) {}

  bool Counted(const std::string& path) const { return !counts || counts(path); }

  // Starts or restarts the quiet period of `path`. Under mu.
  void Restart(Table::iterator it) {
    Pending& p = it->second;
    p.taken = false;
    p.generation = ++last_generation;
    ++p.queued;
    due.push_back(Due{Clock::now() + delay, p.generation, &it->first});
    if (!scheduled) ArmFor(due.front().deadline);
  }

  // Under mu. The timer waits a little past the deadline, so that the
  // paths of a burst, whose deadlines follow each other by microseconds,
  // are taken together by one wake-up instead of one or two at a time.
  void ArmFor(Clock::time_point deadline) {
    scheduled = true;
    timer.expires_at(deadline + slack);
    timer.async_wait([core = shared_from_this()](const boost::system::error_code& ec) {
      if (ec != boost::asio::error::operation_aborted) core->Drain();
    });
  }

  // Moves up to kBatch due paths from the table into `batch`, counting
  // them in inflight, and sees to it that the rest is taken care of: a
  // drain posted for paths already due, else the timer armed for the next
  // deadline. Under mu, with !stopped.
  void Take(std::vector<Handed>& batch) {
    const Clock::time_point now = Clock::now();
    while (!due.empty() && due.front().deadline <= now && batch.size() < kBatch) {
      const Due d = due.front();
      due.pop_front();
      auto it = timers.find(*d.path);
      Pending& p = it->second;
      --p.queued;
      if (p.taken) {
        if (p.queued == 0) timers.erase(it);
        continue;
      }
      if (p.queued > 0 || p.generation != d.generation) continue;
      if (Counted(it->first)) --counted;
      batch.push_back(Handed{std::move(timers.extract(it).key()), d.deadline - delay});
      std::lock_guard count_lock(inflight_mu);
      ++inflight;
    }
    if (due.empty()) return;
    if (due.front().deadline <= now) {
      scheduled = true;
      boost::asio::post(executor, [core = shared_from_this()] { core->Drain(); });
      return;
    }
    ArmFor(due.front().deadline);
  }

  void Drain() {
    std::vector<Handed> batch;
    {
      std::lock_guard lock(mu);
      scheduled = false;
      if (stopped) return;
      Take(batch);
    }
    for (Handed& h : batch) {
      struct Done {
        Core& core;
        ~Done() { core.Left(); }
      } done{*this};
      if (Abandoned(h.path)) continue;
      logger().Info("Debouncer: File event triggered", {{"file", h.path}});
      handler(h.path, h.lastEvent);
    }
  }

  // A path taken from the table whose handler call has not begun: once
  // Stop has begun it is not handed on, and Stop names it.
  bool Abandoned(std::string& path) {
    if (!stopping.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(inflight_mu);
    abandoned.push_back(std::move(path));
    return true;
  }

  // Under mu. Whether `generation` is still that of a pending `path`.
  Table::iterator PendingAt(const std::string& path, std::uint64_t generation) {
    if (stopped) return timers.end();
    auto it = timers.find(path);
    if (it == timers.end() || it->second.taken || it->second.generation != generation) {
      return timers.end();
    }
    return it;
  }

  // A handler call or a Closing has ended.
  void Left() {
    std::lock_guard lock(inflight_mu);
    if (--inflight == 0) inflight_cv.notify_all();
  }

  const boost::asio::any_io_executor executor;
  const Duration delay;
  // A quiet period of two seconds ends up to 5 ms late.
  const Duration slack = std::min<Duration>(std::chrono::milliseconds(5), delay / 400);
  const TimedHandler handler;
  const Counts counts;

  std::mutex mu;  // guards everything below up to inflight_mu
  Table timers;
  std::size_t counted = 0;  // paths in `timers` that `counts` admits
  std::deque<Due> due;
  boost::asio::steady_timer timer;
  bool scheduled = false;  // a timer wait or a posted drain will look at `due`
  bool stopped = false;
  std::uint64_t last_generation = 0;
  // `stopped` for the handler loop, which reads it without the lock.
  std::atomic<bool> stopping{false};

  std::mutex inflight_mu;
  std::condition_variable inflight_cv;
  int inflight = 0;                    // raised only under mu while !stopped; calls and Closings
  std::vector<std::string> abandoned;  // batch paths skipped once stopping
};

Debouncer::Debouncer(boost::asio::any_io_executor executor, Duration delay, Handler handler,
                     Counts counts)
    : Debouncer(std::move(executor), delay,
                TimedHandler([h = std::move(handler)](const std::string& path, Clock::time_point) {
                  h(path);
                }),
                std::move(counts)) {}

Debouncer::Debouncer(boost::asio::any_io_executor executor, Duration delay, TimedHandler handler,
                     Counts counts)
    : core_(std::make_shared<Core>(std::move(executor), delay, std::move(handler),
                                   std::move(counts))) {}

Debouncer::~Debouncer() { Stop(); }

std::unique_ptr<Debouncer> NewDebouncer(boost::asio::any_io_executor executor,
                                        Debouncer::Duration delay, Debouncer::Handler handler,
                                        Debouncer::Counts counts) {
  return std::make_unique<Debouncer>(std::move(executor), delay, std::move(handler),
                                     std::move(counts));
}

std::unique_ptr<Debouncer> NewDebouncer(boost::asio::any_io_executor executor,
                                        Debouncer::Duration delay, Debouncer::TimedHandler handler,
                                        Debouncer::Counts counts) {
  return std::make_unique<Debouncer>(std::move(executor), delay, std::move(handler),
                                     std::move(counts));
}

void Debouncer::Handle(const NotifierEvent& event) {
  if (!event.Has(kOpCreate) && !event.Has(kOpWrite)) return;
  Core& c = *core_;
  std::lock_guard lock(c.mu);
  if (c.stopped) return;
  auto [it, inserted] = c.timers.try_emplace(event.path);
  // A node taken at its close is pending again like a new path.
  const bool fresh = inserted || it->second.taken;
  if (fresh) {
    if (c.Counted(event.path)) ++c.counted;
    logger().Debug("Debouncer: new timer", {{"file", event.path}});
  }
  c.Restart(it);
  if (!fresh) logger().Debug("Debouncer: reset timer", {{"file", event.path}});
}

std::vector<std::string> Debouncer::Stop() {
  Core& c = *core_;
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(c.mu);
    c.stopped = true;
    c.stopping.store(true, std::memory_order_release);
    c.timer.cancel();
    c.due.clear();
    // Paths in their quiet period, and those whose period has just ended but
    // whose handler call has not begun: none of them will be handed on.
    dropped.reserve(c.timers.size());
    for (const auto& [path, pending] : c.timers) {
      if (!pending.taken) dropped.push_back(path);
    }
    c.timers.clear();
    c.counted = 0;
  }
  {
    std::unique_lock lock(c.inflight_mu);
    c.inflight_cv.wait(lock, [&] { return c.inflight == 0; });
    // Taken into a batch, then skipped because Stop had begun.
    for (std::string& path : c.abandoned) dropped.push_back(std::move(path));
    c.abandoned.clear();
  }
  std::sort(dropped.begin(), dropped.end());
  return dropped;
}

std::size_t Debouncer::Pending() {
  std::lock_guard lock(core_->mu);
  return core_->counted;
}

Debouncer::Closing::Closing(std::shared_ptr<Core> core, std::string path, std::uint64_t generation,
                            Clock::time_point at)
    : core_(std::move(core)), path_(std::move(path)), generation_(generation), at_(at) {}

Debouncer::Closing& Debouncer::Closing::operator=(Closing&& other) noexcept {
  if (this != &other) {
    Leave();
    core_ = std::move(other.core_);
    path_ = std::move(other.path_);
    generation_ = other.generation_;
    at_ = other.at_;
  }
  return *this;
}

Debouncer::Closing::~Closing() { Leave(); }

void Debouncer::Closing::Leave() {
  if (std::shared_ptr<Core> core = std::move(core_)) core->Left();
}

std::optional<Debouncer::Closing> Debouncer::Closed(const std::string& path) {
  Core& c = *core_;
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(c.mu);
  if (c.stopped) return std::nullopt;
  auto it = c.timers.find(path);
  if (it == c.timers.end() || it->second.taken) return std::nullopt;
  {
    std::lock_guard count_lock(c.inflight_mu);
    ++c.inflight;
  }
  return Closing(core_, path, it->second.generation, now);
}

bool Debouncer::Current(const Closing& closing) {
  Core& c = *core_;
  std::lock_guard lock(c.mu);
  return c.PendingAt(closing.path_, closing.generation_) != c.timers.end();
}

bool Debouncer::TakeNow(const Closing& closing) {
  Core& c = *core_;
  {
    std::lock_guard lock(c.mu);
    auto it = c.PendingAt(closing.path_, closing.generation_);
    if (it == c.timers.end()) return false;
    it->second.taken = true;
    if (c.Counted(it->first)) --c.counted;
  }
  // Taken, so no longer among the paths that Stop finds in the table: if
  // Stop has begun, it names the path from here.
  if (c.stopping.load(std::memory_order_acquire)) {
    std::string path = closing.path_;
    c.Abandoned(path);
    return false;
  }
  logger().Info("Debouncer: File event triggered", {{"file", closing.path_}});
  return true;
}

}  // namespace tavel
