#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "daemon/debouncer.h"
#include "daemon/hash_cache.h"
#include "daemon/job_slots.h"
#include "daemon/notifier.h"
#include "daemon/send_on_close.h"
#include "daemon/start_check.h"
#include "daemon/upload_task.h"
#include "support/event_fd.h"
#include "support/result.h"

namespace tavel {

class Backlog;
class CancellationContext;
class Figures;
class StateStore;
class Uploader;
class WaitGroup;

// The quiet period of every watched path (2 s). Read each time a watch is
// built; tests may shorten it before that.
extern std::chrono::milliseconds DebounceDuration;

// The `daemon` command. Loads and validates the configuration, watches the
// JSON (and PDF) directory and uploads every file created, written or moved
// in, until SIGINT or SIGTERM; then drops pending quiet periods, waits for
// running uploads and returns 0. Returns 1 after an ERROR record when it
// cannot start. Runs its event loop on the calling thread.
//
// With the state directory usable, work taken on survives the process: at
// start, after the watches are registered, owed paths are sent again and
// files that arrived while the daemon was stopped are named, or sent with
// `sendMissed`.
//
// With `sendOnClose`, a file that its writer closes, or that is moved in,
// is sent at once when it is whole (SendOnClose) instead of after its quiet
// period.
struct DaemonOptions {
  bool sendMissed = false;
  bool sendOnClose = false;
};
int RunDaemon(const DaemonOptions& options = {});

// One watched directory and its debouncer, whose handler is the
// directory's extension filter and upload trigger.
struct dirWatch {
  std::string cleanPath;
  std::unique_ptr<Debouncer> debouncer;
  // The extension it sends and what a path whose quiet period ended is
  // handed to, for the paths taken up at start without a quiet period.
  std::string ext = {};
  std::function<void(const std::string&)> takeOn = {};
  // With send-on-close: what close and move-in events go to.
  std::unique_ptr<SendOnClose> onClose = {};
};

// The pieces of RunDaemon, in the order it uses them.

// The loaded and validated configuration, or nothing after an ERROR record.
std::optional<Config> loadValidatedConfig();

// The JSON watch, then the PDF watch when pdf_dir is set. The handlers
// start upload tasks on `executor`, counted in `wg`, whose jobs run when
// `slots` has room; files waiting for a slot keep the content they were
// read with, counted in `keptWhileWaiting`, while the budget for it lasts,
// and send it only if it is still the latest content `cache` took on for
// the path when their turn comes. Outcomes and stages are told to
// `figures`. With `sendOnClose`, each watch sends whole files at their
// writer's close. Every argument must outlive the watches.
std::vector<dirWatch> buildDirWatches(boost::asio::any_io_executor executor,
                                      const CancellationContext& ctx, const Config& cfg,
                                      const Uploader& uploader, WaitGroup& wg, HashCache& cache,
                                      JobSlots& slots, std::atomic<std::size_t>& keptWhileWaiting,
                                      Figures& figures, StateStore* state = nullptr,
                                      bool sendOnClose = false);

// A watch of `dir` (cleaned) whose debouncer calls `handler` for paths
// whose extension, lower-cased, is `ext` (with its dot); `takeOn` (else
// `handler`) takes up paths at start.
dirWatch newDirWatch(boost::asio::any_io_executor executor, const std::string& dir,
                     const std::string& ext, std::function<void(const std::string&)> handler);
dirWatch newDirWatch(boost::asio::any_io_executor executor, const std::string& dir,
                     const std::string& ext, Debouncer::TimedHandler handler,
                     std::function<void(const std::string&)> takeOn);

// The debouncer handler of newDirWatch: `handler` for an accepted
// extension, else a DEBUG record.
Debouncer::Handler extensionFilter(std::string ext,
                                   std::function<void(const std::string&)> handler);
Debouncer::TimedHandler extensionFilter(std::string ext, Debouncer::TimedHandler handler);

// A notifier watching every directory, or nothing after an ERROR record. It
// reports closes when a watch sends on close.
std::unique_ptr<Notifier> mustRegisterWatcher(const std::vector<dirWatch>& watches);

// INFO "File watcher started" with one `dir` per watch.
void logWatchedDirs(const std::vector<dirWatch>& watches);

// Hands notifier events to the watches' debouncers (remove events clear the
// path's digest instead) until `ctx` is cancelled, then runs the shutdown
// sequence: `stop`, every debouncer stopped, `wg` waited for. Returns at
// once, without that sequence, when the notifier's streams end. A watch
// the kernel ends is recorded and taken up again once its directory is
// back (LostWatches), with what was created there meanwhile. `figures`, if
// given, hears of each batch of events (quiet periods begin).
//
// After a kernel queue overflow the loop looks at the directories once the
// queue is read to its end, and hands on as created every entry of their
// kind changed since it last found the queue empty (INFO "Watcher:
// directories looked at again after lost events"). With `start`, it tells
// the check at start of every event and settles it once its result is in;
// with `backlog`, its shutdown stops that first.
class StartOfRun;
void runEventLoop(const CancellationContext& ctx, const std::function<void()>& stop,
                  Notifier& watcher, std::vector<dirWatch>& watches, WaitGroup& wg,
                  HashCache& cache, Figures* figures = nullptr, StateStore* state = nullptr,
                  StartOfRun* start = nullptr, Backlog* backlog = nullptr);

// The state in systemPaths().state_dir, or nothing after a WARN record
// when it cannot be used.
std::unique_ptr<StateStore> openState();

// After the watches are registered: sends the owed paths again through the
// watches' handlers (INFO "Resuming upload after restart"), names the owed
// paths that are gone, names the missed files or, with `sendMissed`, sends
// them, oldest first; then drops the entries of files that no longer exist.
// Before it names or sends a missed file it hands the events that `watcher`
// holds to the watches: a file with a create or write event among them
// changed while watched and goes through its quiet period instead. Paths
// resumed and files left missed are told to `figures`. Nothing on the
// state's first start.
void resumeAndNameMissed(StateStore& state, Notifier& watcher, std::vector<dirWatch>& watches,
                         HashCache& cache, bool sendMissed, Figures& figures);

// resumeAndNameMissed as the daemon does it: the check at start runs on a
// thread of its own, beside the event loop, so that alarms arriving
// meanwhile go out at once and a shutdown is not held up by it (it looks
// at the cancellation between files and chunks). The loop tells it of
// every event (Noticed) and, once Finished, has it Settle: the queued
// events are handed on, then the owed and, with `sendMissed`, the missed
// files go into `backlog`, which sends them a few at a time behind new
// alarms. Made, told and settled on the event loop's thread; every
// reference must outlive it; the destructor waits for the check's thread.
class StartOfRun {
 public:
  StartOfRun(StateStore& state, std::vector<dirWatch>& watches, HashCache& cache, Figures& figures,
             Backlog& backlog, bool sendMissed, const CancellationContext& ctx);
  ~StartOfRun();
  StartOfRun(const StartOfRun&) = delete;
  StartOfRun& operator=(const StartOfRun&) = delete;

  // Readable once the check has finished (-1 when it ran in the constructor).
  int ReadyFd() const { return thread_.joinable() ? ready_.get() : -1; }
  // The check's result is yet to be settled.
  bool Pending() const { return !settled_; }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  void Noticed(const NotifierEvent& event);
  void Settle(Notifier& watcher);

 private:
  StateStore& state_;
  std::vector<dirWatch>& watches_;
  HashCache& cache_;
  Figures& figures_;
  Backlog& backlog_;
  const bool sendMissed_;
  bool settled_;
  // Created or written since the watches began, while not settled.
  std::unordered_set<std::string> written_;
  StartAccount account_;  // written by the check's thread until finished_
  std::atomic<bool> finished_{false};
  EventFd ready_;
  std::thread thread_;
};

}  // namespace tavel
