#include "daemon/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <unordered_set>
#include <utility>

#include "config/config_file.h"
#include "config/validate.h"
#include "daemon/backlog.h"
#include "daemon/figures.h"
#include "daemon/instance_lock.h"
#include "daemon/job_slots.h"
#include "daemon/lost_watches.h"
#include "daemon/signal_capture.h"
#include "daemon/start_check.h"
#include "daemon/state_store.h"
#include "daemon/upload_task.h"
#include "daemon/worker_pool.h"
#include "support/cancellation.h"
#include "support/event_fd.h"
#include "support/files.h"
#include "support/guarded_dirs.h"
#include "support/guarded_files.h"
#include "support/helper_thread.h"
#include "support/logger.h"
#include "support/system_paths.h"
#include "support/wait_group.h"
#include "upload/job_runner.h"
#include "upload/uploader.h"

namespace tavel {

std::chrono::milliseconds DebounceDuration = std::chrono::seconds(2);

namespace {

// Threads of the io_context: two, so that a file being hashed, or a job
// reading or copying a file, never holds up the timers of other paths. A
// file's work between its system calls is a few microseconds; more threads
// only hand it around more (four cost a quarter more CPU per file in a
// burst, in futex wake-ups and the scheduler's lock) without sending any
// sooner, since the connections are the limit.
constexpr int kWorkerThreads = 2;

// Upload attempts that run at once; the others wait for a slot without
// holding a thread. Twice the HTTP client's connection limit keeps every
// connection busy while bodies are being read and built.
constexpr std::size_t kRunningAttempts = 32;

// Files from before this start (resumed, or missed with --send-missed) are
// taken on only while fewer uploads than this are in hand and half the
// upload slots are free: a backlog of thousands goes out twelve at a time
// at most, and of the HTTP client's sixteen connections four stay free for
// an alarm that arrives meanwhile.
constexpr std::int64_t kBacklogInHand = 12;
constexpr std::size_t kSlotsLeftForNew = kRunningAttempts / 2;

// Events lost in a kernel queue overflow happened after the loop last found
// the queue empty; a file's change time comes from a coarse clock that may
// lag by a tick, so the look at the directories reaches back this far more.
constexpr std::int64_t kLostEventsMarginNs = 1'000'000'000;

// Messages taken from the notifier before the loop looks at the
// cancellation again, so a flood of events cannot delay a shutdown.
constexpr int kEventsPerWake = 256;

// After a wake-up that brought events, the loop lets more gather for this
// long before it looks again: a burst is then read in batches rather than
// a wake-up per record, at the price of starting a quiet period of two
// seconds a millisecond or two late.
constexpr int kGatherMs = 2;

// Stops every debouncer. A file whose quiet period is cut short is not
// sent now and, unlike a cancelled job, would leave no record. With a state
// it is owed and the next start sends it, which the record says; without
// one it is named so that an operator can send it by hand. Entries of
// another extension would have been passed over at the end of their quiet
// period: they are neither owed nor named, so that a restart never sends a
// temporary or a scan in progress.
void stopDebouncers(std::vector<dirWatch>& watches, StateStore* state) {
  for (dirWatch& w : watches) {
    if (w.onClose) w.onClose->Drop();
    for (const std::string& path : w.debouncer->Stop()) {
      if (LowerExtension(path) != w.ext) continue;
      if (state != nullptr) {
        state->OweUnread(path);
        logger().Info("Shutdown during its quiet period, file owed: sent at the next start",
                      {{"file", path}});
      } else {
        logger().Warn("File not sent: shutdown during its quiet period", {{"file", path}});
      }
    }
  }
}

void shutdown(const CancellationContext& ctx, const std::function<void()>& stop,
              std::vector<dirWatch>& watches, WaitGroup& wg, StateStore* state, Backlog* backlog) {
  // SIGINT and SIGTERM are the usual way; any other is worth naming, for an
  // operator who sent SIGHUP to have the configuration read.
  if (const int signo = ctx.Signal(); signo != 0 && signo != SIGINT && signo != SIGTERM) {
    logger().Info("Shutdown requested by signal", {{"signal", SignalAbbreviation(signo)}});
  }
  logger().Info("Shutdown signal received. Gracefully shutting down...");
  stop();
  // What is left of it stays owed, or missed, and the next start sends it.
  if (const std::size_t left = backlog != nullptr ? backlog->Stop() : 0; left > 0) {
    logger().Info(
        "Shutdown before every file from before the start was sent: sent at the next start",
        {{"count", static_cast<std::int64_t>(left)}});
  }
  stopDebouncers(watches, state);
  // A job still waiting for its owed mark has not begun: it ends now as
  // cancelled rather than after a slow disk's flush.
  if (state != nullptr) state->StopWaits();
  wg.Wait();
  logger().Info("All uploads finished. Exiting.");
}

void dispatch(const NotifierEvent& event, std::vector<dirWatch>& watches, HashCache& cache,
              StateStore* state) {
  if (event.Has(kOpRemove)) {
    cache.Remove(event.path);
    if (state != nullptr) state->Forget(event.path);
    return;
  }
  const std::string_view parent = ParentDirOfClean(event.path);
  for (dirWatch& w : watches) {
    if (w.cleanPath == parent) {
      w.debouncer->Handle(event);
      if (w.onClose && (event.Has(kOpClose) || event.Has(kOpMovedIn))) {
        w.onClose->Closed(event.path);
      }
      return;
    }
  }
}

// The looks at closed files that the events handed on since the last call
// asked for.
void flushCloses(std::vector<dirWatch>& watches) {
  for (dirWatch& w : watches) {
    if (w.onClose) w.onClose->Flush();
  }
}

// Takes the watches the kernel ended into `lost`, and takes up again those
// whose directory is back. Entries already there when a directory is
// watched again were created while it was not: they are handed on as
// created, like a file moved in, so that none is missed.
void followLostWatches(Notifier& watcher, LostWatches& lost, std::vector<dirWatch>& watches,
                       HashCache& cache, StateStore* state) {
  for (const NotifierLostWatch& gone : watcher.TakeLost()) {
    lost.Lost(gone, LostWatches::Clock::now());
  }
  if (lost.Empty()) return;
  for (const std::string& dir : lost.LookAgain(watcher, LostWatches::Clock::now())) {
    Result<std::vector<std::string>> entries = EntriesOf(dir);
    if (!entries.ok()) {
      logger().Error("Watcher error", {{"error", entries.error()}});
      continue;
    }
    for (std::string& path : *entries) {
      dispatch(NotifierEvent{std::move(path), kOpCreate}, watches, cache, state);
    }
  }
}

// The nearest part of `dir` that exists: what decides whether it can be
// written or made.
std::string existingPart(std::string dir) {
  struct stat st {};
  while (::stat(dir.c_str(), &st) != 0 && dir != "/" && dir != ".") dir = ParentDir(dir);
  return dir;
}

// A configured directory on a read-only file system is, for the service,
// most often one its sandbox does not let it write (the configuration
// named another directory after install wrote the sandbox): an ERROR
// record per directory says so and what mends it.
void nameReadOnlyDirs(const Config& cfg) {
  for (const auto& [key, dir] :
       {std::pair{"json_dir", &cfg.JsonDir}, std::pair{"pdf_dir", &cfg.PdfDir},
        std::pair{"quarantine_dir", &cfg.QuarantineDir}}) {
    if (dir->empty() || ::access(existingPart(*dir).c_str(), W_OK) == 0 || errno != EROFS) {
      continue;
    }
    logger().Error(
        "Directory is read-only here: the service's sandbox lets it write only the directories "
        "'tavel-connect install' found (run 'sudo tavel-connect install' again), or it is on a "
        "read-only file system",
        {{"key", key}, {"dir", *dir}});
  }
}

UniqueFd openMountTable() {
  UniqueFd mounts(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (mounts.get() < 0) {
    logger().Warn(
        "Watcher: mount table not watched, a file system mounted over a watched directory "
        "goes unnoticed",
        {{"error", PosixError("open", "/proc/self/mountinfo", errno)}});
  }
  return mounts;
}

// Whether the directory at `dir` is the root of a mounted file system.
bool mountRoot(const std::string& dir) {
  Result<UniqueFd> fd = FindDirNoLinks(dir);
  if (!fd.ok()) return false;
  struct statx stx {};
  if (::statx(fd->get(), "", AT_EMPTY_PATH, 0, &stx) == 0 &&
      (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  struct stat self {
  }, parent{};
  return ::fstat(fd->get(), &self) == 0 && ::fstatat(fd->get(), "..", &parent, 0) == 0 &&
         self.st_dev != parent.st_dev;
}

// The mount table changed. A watched directory whose path no longer leads
// to the directory watched (a file system mounted over it or above it, one
// under it unmounted) would leave the daemon watching a directory nobody
// writes to: its watch is ended as the kernel ends a lost one, so that it
// is named (ERROR) and taken up again at its path (INFO), with the entries
// already there handed on.
void followMounts(Notifier& watcher, const std::vector<dirWatch>& watches) {
  for (const dirWatch& w : watches) {
    std::optional<Result<UniqueFd>> reached = guardedDirs().Reach(w.cleanPath);
    if (!reached || reached->ok()) continue;
    const bool replaced = reached->error().sys_errno() == ESTALE;
    // A lost directory has no watch left: nothing happens to it here.
    watcher.Drop(w.cleanPath, !replaced                ? "no longer at its path"
                              : mountRoot(w.cleanPath) ? "mounted over"
                                                       : "unmounted");
  }
}

// Hands every event queued since the watches began to the watches, as the
// event loop would, up to a fresh read that finds the kernel's queue
// empty, and returns the paths that had a create or write event. Such a
// file changed while the daemon was starting and its quiet period sends
// it: it did not arrive while the daemon was stopped. Where events were
// lost (an overflow) a file lacks one and is named or sent as missed,
// which may be once too often but never too few.
void takeQueuedEvents(Notifier& watcher, std::vector<dirWatch>& watches, HashCache& cache,
                      StateStore* state, std::unordered_set<std::string>& written) {
  // A burst that never lets the queue empty must not hold the start up.
  constexpr int kAtMost = 1 << 16;
  int nothing = 0;  // the first "nothing" may come without a read
  for (int taken = 0; nothing < 2 && taken < kAtMost; ++taken) {
    std::optional<NotifierMessage> m = watcher.TryNext();
    if (!m) {
      ++nothing;
      continue;
    }
    nothing = 0;
    if (std::holds_alternative<NotifierEnded>(*m)) break;
    if (const Error* err = std::get_if<Error>(&*m)) {
      logger().Error("Watcher error", {{"error", *err}});
      continue;
    }
    NotifierEvent& event = std::get<NotifierEvent>(*m);
    if (event.Has(kOpCreate) || event.Has(kOpWrite)) written.insert(event.path);
    dispatch(event, watches, cache, state);
  }
  flushCloses(watches);
}

dirWatch* watchOf(std::vector<dirWatch>& watches, const std::string& path) {
  for (dirWatch& w : watches) {
    if (w.cleanPath == ParentDirOfClean(path)) return &w;
  }
  return nullptr;
}

// Hands on what the check at start found: names the owed files that are
// gone, sends the others again, names the missed files or, with
// `sendMissed`, sends them; then brings the state's entries up to date.
// A path in `written` was created or written since the watches began: its
// own quiet period takes it on, with its content of then, and the check's
// view of it is stale. With a `backlog` the files to send wait their turn
// there; without one they are taken on at once.
void settleStartAccount(StartAccount& account, const std::unordered_set<std::string>& written,
                        StateStore& state, std::vector<dirWatch>& watches, HashCache& cache,
                        bool sendMissed, Figures& figures, Backlog* backlog) {
  for (const std::string& path : account.gone) {
    logger().Warn("File not sent: removed while the daemon was stopped", {{"file", path}});
  }
  // Named once: the entry is forgotten with this record.
  for (const StartAccount::Replaced& r : account.replaced) {
    logger().Warn("File not sent: replaced while the daemon was stopped",
                  {{"file", r.path}, {"type", r.type}});
  }
  for (const std::string& path : account.resume) {
    if (written.contains(path)) continue;
    dirWatch* w = watchOf(watches, path);
    if (w == nullptr) {
      logger().Warn("File not sent: no longer in a watched directory", {{"file", path}});
      state.Forget(path);
      continue;
    }
    // Sent with its current content, whatever this run has seen of it.
    cache.Remove(path);
    figures.Resumed(path);
    if (backlog != nullptr) {
      backlog->Add(path, /*resumed=*/true);
      continue;
    }
    logger().Info("Resuming upload after restart", {{"file", path}});
    w->takeOn(path);
  }
  // A link, FIFO, socket or device new since the last run meets the rule of
  // the end of a quiet period: a link, or a FIFO holding data, refused with
  // its record (and remembered, so told once); an empty one skipped. None
  // is read whole, so it needs no turn in the backlog.
  for (const std::string& path : account.special) {
    dirWatch* w = watchOf(watches, path);
    if (w != nullptr && !written.contains(path)) w->takeOn(path);
  }
  constexpr std::size_t kNamedAtMost = 100;
  std::size_t missed = 0;
  std::vector<std::string> named;
  for (const std::string& path : account.missed) {
    dirWatch* w = watchOf(watches, path);
    if (w == nullptr || written.contains(path)) continue;
    ++missed;
    if (sendMissed && backlog != nullptr) {
      backlog->Add(path, /*resumed=*/false);
    } else if (sendMissed) {
      logger().Info("Sending file that arrived while the daemon was stopped", {{"file", path}});
      w->takeOn(path);
    } else if (missed <= kNamedAtMost) {
      logger().Warn("File arrived while the daemon was stopped, not sent", {{"file", path}});
      named.push_back(path);
    }
  }
  if (!sendMissed && missed > kNamedAtMost) {
    logger().Warn("More files arrived while the daemon was stopped, not sent",
                  {{"count", static_cast<std::int64_t>(missed - kNamedAtMost)}});
  }
  // Sent ones are counted by their jobs; only those left behind are missed.
  if (!sendMissed) figures.Missed(missed, std::move(named));
  for (const std::string& path : account.forget) {
    if (!written.contains(path)) state.Forget(path);
  }
  for (const StateEntry& e : account.restamped) {
    if (!written.contains(e.path)) state.Record(e.path, e.digest, e.stamp);
  }
  state.Compact();
  // The check runs beside the event loop: this says when what it found has
  // been named or handed on.
  logger().Info(
      "Check at start finished",
      {{"resumed", static_cast<std::int64_t>(account.resume.size())},
       {"missed", static_cast<std::int64_t>(missed)},
       {"gone", static_cast<std::int64_t>(account.gone.size() + account.replaced.size())}});
}

// After events were lost: every entry of each directory's kind changed
// since `sinceNs` (realtime) is handed on as created, so that its quiet
// period and the content check decide about it as about any other; one
// whose content was taken on already goes nowhere. Only lists and looks at
// entries, reads none. Returns how many were handed on.
std::int64_t lookAgainAfterLostEvents(std::vector<dirWatch>& watches, std::int64_t sinceNs) {
  std::int64_t handed = 0;
  for (dirWatch& w : watches) {
    Result<std::vector<std::string>> entries = EntriesOf(w.cleanPath);
    if (!entries.ok()) {
      logger().Error("Watcher error", {{"error", entries.error()}});
      continue;
    }
    for (std::string& path : *entries) {
      if (LowerExtension(path) != w.ext) continue;
      Result<FileStamp> stamp = StampOf(path);
      if (!stamp.ok() || stamp->ctimeNs < sinceNs) continue;
      w.debouncer->Handle(NotifierEvent{std::move(path), kOpCreate});
      ++handed;
    }
  }
  return handed;
}

std::int64_t realtimeNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(WallClockNow().time_since_epoch())
      .count();
}

}  // namespace

std::optional<Config> loadValidatedConfig() {
  LoadedConfig loaded = LoadConfig();
  // From here on no record shows the key, whatever text carries it.
  Logger::SetSecret(loaded.config.ApiKey);
  for (const std::string& key : loaded.unknownKeys) {
    if (const std::optional<std::string_view> meant = closestConfigKey(key)) {
      logger().Warn("Unknown configuration key ignored", {{"key", key}, {"did_you_mean", *meant}});
    } else {
      logger().Warn("Unknown configuration key ignored", {{"key", key}});
    }
  }
  if (!loaded.status.ok()) {
    logger().Error("Failed to load config. Please run 'tavel-connect config'.",
                   {{"error", loaded.status.error()}});
    return std::nullopt;
  }
  if (Status s = ValidateConfig(loaded.config); !s.ok()) {
    logger().Error("Invalid config. Please run 'tavel-connect validate'.", {{"error", s.error()}});
    nameReadOnlyDirs(loaded.config);
    return std::nullopt;
  }
  return std::move(loaded.config);
}

namespace {

// Whether `path` has the extension `ext`; a DEBUG record when not.
bool ofExtension(const std::string& path, const std::string& ext) {
  if (LowerExtension(path) == ext) return true;
  logger().Debug("Watcher: ignoring file with unexpected extension",
                 {{"file", path}, {"expected_ext", ext}});
  return false;
}

}  // namespace

Debouncer::Handler extensionFilter(std::string ext,
                                   std::function<void(const std::string&)> handler) {
  return [ext = std::move(ext), handler = std::move(handler)](const std::string& path) {
    if (ofExtension(path, ext)) handler(path);
  };
}

Debouncer::TimedHandler extensionFilter(std::string ext, Debouncer::TimedHandler handler) {
  return [ext = std::move(ext), handler = std::move(handler)](const std::string& path,
                                                              Debouncer::Clock::time_point last) {
    if (ofExtension(path, ext)) handler(path, last);
  };
}

dirWatch newDirWatch(boost::asio::any_io_executor executor, const std::string& dir,
                     const std::string& ext, std::function<void(const std::string&)> handler) {
  return newDirWatch(
      std::move(executor), dir, ext,
      [handler](const std::string& path, Debouncer::Clock::time_point) { handler(path); }, handler);
}

dirWatch newDirWatch(boost::asio::any_io_executor executor, const std::string& dir,
                     const std::string& ext, Debouncer::TimedHandler handler,
                     std::function<void(const std::string&)> takeOn) {
  // Every entry is debounced, but only the directory's own kind is owed
  // while it waits: a write-test file or a scan's temporary is no alarm.
  Debouncer::Counts ofKind = [ext](const std::string& path) { return LowerExtension(path) == ext; };
  return dirWatch{CleanPath(dir),
                  NewDebouncer(std::move(executor), DebounceDuration,
                               extensionFilter(ext, std::move(handler)), std::move(ofKind)),
                  ext, std::move(takeOn)};
}

std::vector<dirWatch> buildDirWatches(boost::asio::any_io_executor executor,
                                      const CancellationContext& ctx, const Config& cfg,
                                      const Uploader& uploader, WaitGroup& wg, HashCache& cache,
                                      JobSlots& slots, std::atomic<std::size_t>& keptWhileWaiting,
                                      Figures& figures, StateStore* state, bool sendOnClose) {
  const UploadTaskShared shared{executor, ctx,   uploader,         figures, wg,
                                slots,    cache, keptWhileWaiting, state};
  auto watch = [&](const std::string& dir, const std::string& ext, std::string endpoint,
                   UploadKind kind) {
    UploadTasks tasks(shared, kind, cfg.ApiUrl + endpoint, cfg.ApiKey);
    dirWatch w = newDirWatch(
        executor, dir, ext,
        [tasks](const std::string& path, Debouncer::Clock::time_point last) {
          tasks.TakeOn(path, last);
        },
        [tasks](const std::string& path) { tasks.TakeOn(path); });
    if (sendOnClose) {
      w.onClose =
          std::make_unique<SendOnClose>(executor, ext, *w.debouncer, tasks, DebounceDuration);
    }
    return w;
  };
  std::vector<dirWatch> watches;
  watches.push_back(watch(cfg.JsonDir, ".json", "/api/incident/generic", UploadKind::kJSON));
  if (!cfg.PdfDir.empty()) {
    watches.push_back(watch(cfg.PdfDir, ".pdf", "/api/incident/pdf", UploadKind::kPDF));
  }
  return watches;
}

std::unique_ptr<Notifier> mustRegisterWatcher(const std::vector<dirWatch>& watches) {
  const bool closes = std::any_of(watches.begin(), watches.end(),
                                  [](const dirWatch& w) { return w.onClose != nullptr; });
  Result<std::unique_ptr<Notifier>> created = Notifier::Create(closes);
  if (!created.ok()) {
    logger().Error("Failed to create file watcher", {{"error", created.error()}});
    return nullptr;
  }
  std::unique_ptr<Notifier> watcher = std::move(created).value();
  for (const dirWatch& w : watches) {
    // Watched and guarded as one directory, opened without following a
    // link anywhere in its path: every file of it is read in it, and in no
    // other directory that may come to stand at its path.
    Result<DirIdentity> opened = watcher->AddNoLinks(w.cleanPath);
    if (!opened.ok()) {
      logger().Error("Failed to watch directory",
                     {{"path", w.cleanPath}, {"error", opened.error()}});
      watcher->Close();
      return nullptr;
    }
    guardedDirs().Guard(w.cleanPath, *opened);
  }
  return watcher;
}

void logWatchedDirs(const std::vector<dirWatch>& watches) {
  // At most two watches: the JSON directory and the PDF directory.
  if (watches.size() == 1) {
    logger().Info("File watcher started", {{"dir", watches[0].cleanPath}});
  } else if (watches.size() >= 2) {
    logger().Info("File watcher started",
                  {{"dir", watches[0].cleanPath}, {"dir", watches[1].cleanPath}});
  }
}

void runEventLoop(const CancellationContext& ctx, const std::function<void()>& stop,
                  Notifier& watcher, std::vector<dirWatch>& watches, WaitGroup& wg,
                  HashCache& cache, Figures* figures, StateStore* state, StartOfRun* start,
                  Backlog* backlog) {
  // Woken by the cancellation; without an eventfd the loop looks at the
  // context every 200 ms instead.
  EventFd wake;
  CancellationContext::Subscription onCancel;
  if (wake.ok()) onCancel = ctx.OnCancel([&wake] { wake.Signal(); });
  // The mount table, which polls POLLPRI when it changes: a file system
  // mounted over a watched directory sends its watch nothing.
  const UniqueFd mounts = openMountTable();
  // Then the check at start's result (ignored once settled) and the mount
  // table, each where it is there.
  pollfd fds[4] = {
      {watcher.ReadyFd(), POLLIN, 0}, {wake.get(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLPRI, 0}};
  nfds_t nfds = wake.ok() ? 2 : 1;
  const nfds_t startAt = nfds;
  if (wake.ok() && start != nullptr && start->ReadyFd() >= 0) {
    fds[nfds++] = {start->ReadyFd(), POLLIN, 0};
  }
  const nfds_t mountsAt = nfds;
  if (mounts.get() >= 0) fds[nfds++] = {mounts.get(), POLLPRI, 0};
  const int timeout = wake.ok() ? -1 : 200;
  // When the loop last found the kernel's queue empty: events lost in an
  // overflow came after it.
  std::int64_t emptySinceNs = realtimeNs();
  bool eventsLost = false;
  // Only while a directory is lost does the loop wake without a cause, to
  // look for it.
  LostWatches lost;
  // The notifier's descriptor tells of new records only once the messages
  // taken from the kernel are all handed on.
  bool more = false;
  for (;;) {
    if (ctx.Cancelled()) {
      shutdown(ctx, stop, watches, wg, state, backlog);
      return;
    }
    int wait = timeout;
    if (!lost.Empty()) {
      const int look = lost.MsUntilLook(LostWatches::Clock::now());
      wait = wait < 0 ? look : std::min(wait, look);
    }
    for (const dirWatch& w : watches) {
      if (!w.onClose) continue;
      if (const int flush = w.onClose->MsUntilFlush(); flush >= 0) {
        wait = wait < 0 ? flush : std::min(wait, flush);
      }
    }
    if (!more) {
      emptySinceNs = realtimeNs();
      if (::poll(fds, nfds, wait) < 0 && errno != EINTR) {
        // Cannot happen with valid descriptors; do not spin if it does.
        ::poll(nullptr, 0, 200);
      }
    }
    int taken = 0;
    for (; taken < kEventsPerWake; ++taken) {
      std::optional<NotifierMessage> m = watcher.TryNext();
      if (!m) break;
      if (std::holds_alternative<NotifierEnded>(*m)) return;
      if (const Error* err = std::get_if<Error>(&*m)) {
        logger().Error("Watcher error", {{"error", *err}});
        if (err->Find<NotifierEventsLost>() != nullptr) eventsLost = true;
        continue;
      }
      const NotifierEvent& event = std::get<NotifierEvent>(*m);
      if (start != nullptr) start->Noticed(event);
      dispatch(event, watches, cache, state);
    }
    if (mounts.get() >= 0 && (std::exchange(fds[mountsAt].revents, 0) & (POLLPRI | POLLERR))) {
      followMounts(watcher, watches);
    }
    flushCloses(watches);
    followLostWatches(watcher, lost, watches, cache, state);
    more = taken == kEventsPerWake;
    if (!more && eventsLost) {
      // The queue has been read to its end: what is not among its events
      // now was lost.
      eventsLost = false;
      const std::int64_t handed =
          lookAgainAfterLostEvents(watches, emptySinceNs - kLostEventsMarginNs);
      logger().Info("Watcher: directories looked at again after lost events", {{"count", handed}});
    }
    // Not once cancelled: the shutdown's records follow each other, and a
    // check cut short by it has decided nothing.
    if (!more && start != nullptr && start->Pending() && start->Finished() && !ctx.Cancelled()) {
      start->Settle(watcher);
      // Readable for good now; poll ignores a negative descriptor.
      if (startAt < mountsAt) fds[startAt].fd = -1;
    }
    if (taken > 0 && figures != nullptr) figures->QuietPeriodsChanged();
    // Waits on the cancellation alone, which still ends the pause at once
    // (the mount table's change would be taken by this wait and missed).
    if (taken > 0 && !more) ::poll(&fds[1], wake.ok() ? 1 : 0, kGatherMs);
  }
}

std::unique_ptr<StateStore> openState() {
  // The store holds four descriptors for good (database, log, shared
  // index, and the file once more, to tell whether it is still the one at
  // its path). Under a limit so low that they would keep the watches from
  // starting, the daemon runs without state rather than not at all.
  constexpr rlim_t kDescriptorsForState = 64;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kDescriptorsForState) {
    logger().Warn(
        "State directory unusable, running without state",
        {{"dir", systemPaths().state_dir},
         {"error", "descriptor limit " + std::to_string(limit.rlim_cur) + " is below the " +
                       std::to_string(kDescriptorsForState) + " a state needs"}});
    return nullptr;
  }
  std::optional<std::string> dir = OpenStateDir(systemPaths().state_dir);
  if (!dir) return nullptr;
  Result<std::unique_ptr<StateStore>> store = StateStore::Open(*dir);
  if (!store.ok()) {
    logger().Warn("State directory unusable, running without state",
                  {{"dir", *dir}, {"error", store.error()}});
    return nullptr;
  }
  return std::move(store).value();
}

namespace {

std::vector<WatchedDir> watchedDirs(const std::vector<dirWatch>& watches) {
  std::vector<WatchedDir> dirs;
  for (const dirWatch& w : watches) dirs.push_back(WatchedDir{w.cleanPath, w.ext});
  return dirs;
}

}  // namespace

void resumeAndNameMissed(StateStore& state, Notifier& watcher, std::vector<dirWatch>& watches,
                         HashCache& cache, bool sendMissed, Figures& figures) {
  // On the first start there is no earlier run to compare with: the files
  // present now are not sent, as without a state.
  if (state.Fresh()) return;
  StartAccount account = checkAtStart(state.Entries(), state.CreatedNs(), watchedDirs(watches));
  state.ReleaseEntries();
  std::unordered_set<std::string> written;
  takeQueuedEvents(watcher, watches, cache, &state, written);
  settleStartAccount(account, written, state, watches, cache, sendMissed, figures, nullptr);
}

StartOfRun::StartOfRun(StateStore& state, std::vector<dirWatch>& watches, HashCache& cache,
                       Figures& figures, Backlog& backlog, bool sendMissed,
                       const CancellationContext& ctx)
    : state_(state),
      watches_(watches),
      cache_(cache),
      figures_(figures),
      backlog_(backlog),
      sendMissed_(sendMissed),
      settled_(state.Fresh()) {
  if (settled_) return;
  auto check = [this, &ctx, dirs = watchedDirs(watches)] {
    account_ = checkAtStart(state_.Entries(), state_.CreatedNs(), dirs,
                            [&ctx] { return ctx.Cancelled(); });
    finished_.store(true, std::memory_order_release);
    ready_.Signal();
  };
  Result<std::thread> thread =
      ready_.ok() ? StartHelperThread(check) : Result<std::thread>(Error("eventfd: no descriptor"));
  if (thread.ok()) {
    thread_ = std::move(thread).value();
    return;
  }
  // Without a thread of its own the check runs before the loop, as it
  // did before alarms could arrive meanwhile.
  logger().Warn("Check at start runs before the watch loop", {{"error", thread.error()}});
  check();
}

StartOfRun::~StartOfRun() {
  if (thread_.joinable()) thread_.join();
}

void StartOfRun::Noticed(const NotifierEvent& event) {
  if (!settled_ && (event.Has(kOpCreate) || event.Has(kOpWrite))) written_.insert(event.path);
}

void StartOfRun::Settle(Notifier& watcher) {
  if (thread_.joinable()) thread_.join();
  settled_ = true;
  state_.ReleaseEntries();
  if (!account_.complete) return;  // stopped by a shutdown: nothing is decided
  // Events that came while the check read the directories, up to now.
  takeQueuedEvents(watcher, watches_, cache_, &state_, written_);
  settleStartAccount(account_, written_, state_, watches_, cache_, sendMissed_, figures_,
                     &backlog_);
  account_ = {};
  std::unordered_set<std::string>().swap(written_);
}

int RunDaemon(const DaemonOptions& options) {
  logger().Info("Starting tavel-connect daemon");
  const std::optional<InstanceLock> instance = LockOutOtherDaemons();
  if (!instance) return 1;
  std::optional<Config> loaded = loadValidatedConfig();
  if (!loaded) return 1;
  const Config cfg = std::move(*loaded);

  Result<std::unique_ptr<WorkerPool>> started = WorkerPool::Start(kWorkerThreads);
  if (!started.ok()) {
    logger().Error("Failed to start worker threads", {{"error", started.error()}});
    return 1;
  }
  std::unique_ptr<WorkerPool> pool = std::move(started).value();
  CancellationContext ctx;
  Result<std::unique_ptr<SignalCapture>> capture = SignalCapture::Start(pool->executor(), ctx);
  if (!capture.ok()) {
    logger().Error("Failed to capture signals", {{"error", capture.error()}});
    return 1;
  }
  const std::function<void()> stop = [c = capture->get()] { c->Stop(); };
  WaitGroup wg;
  // Known from the start as the directory validation found, so that a
  // file system mounted over it later is noticed at the next copy.
  if (!cfg.QuarantineDir.empty()) (void)guardedDirs().Guard(cfg.QuarantineDir);
  std::unique_ptr<Uploader> uploader = NewUploader(cfg.QuarantineDir);
  if (!uploader->status().ok()) {
    logger().Error("Failed to start the HTTP client", {{"error", uploader->status().error()}});
    return 1;
  }
  std::unique_ptr<HashCache> hashCache = NewHashCache();
  JobSlots slots(kRunningAttempts);
  std::atomic<std::size_t> keptWhileWaiting{0};
  std::unique_ptr<StateStore> state = openState();
  // The figures live beside the state; without a usable state directory
  // they are kept but not published. They are written by the state's own
  // thread, which alone waits on that disk.
  Figures::Publisher publish;
  if (state) {
    publish = [store = state.get()](std::string path, std::string content) {
      store->Publish(std::move(path), std::move(content));
    };
  }
  Figures figures(pool->executor(), state ? FiguresPath(systemPaths().state_dir) : "",
                  std::chrono::seconds(1), std::move(publish), ConfigDigest(cfg));
  std::vector<dirWatch> watches =
      buildDirWatches(pool->executor(), ctx, cfg, *uploader, wg, *hashCache, slots,
                      keptWhileWaiting, figures, state.get(), options.sendOnClose);
  figures.SetWaitingCount([&slots] { return slots.Waiting(); });
  figures.SetQuietPeriodCount([&watches] {
    std::size_t n = 0;
    for (dirWatch& w : watches) n += w.debouncer->Pending();
    return n;
  });
  struct QuietCountGone {
    Figures& figures;
    ~QuietCountGone() {
      figures.SetQuietPeriodCount(nullptr);
      figures.SetWaitingCount(nullptr);
    }
  } quietCountGone{figures};
  // Whatever way RunDaemon ends, the capture ends (it needs the workers)
  // and then the workers stop, before the objects they use go away.
  struct Teardown {
    SignalCapture& capture;
    WorkerPool& pool;
    ~Teardown() {
      capture.Stop();
      pool.Shutdown();
    }
  } teardown{**capture, *pool};

  std::unique_ptr<Notifier> watcher = mustRegisterWatcher(watches);
  if (!watcher) return 1;
  logWatchedDirs(watches);
  Backlog backlog(
      pool->executor(),
      [&wg, &slots] { return wg.Count() < kBacklogInHand && slots.Free() >= kSlotsLeftForNew; },
      [&watches](const std::string& path, bool resumed) {
        logger().Info(resumed ? "Resuming upload after restart"
                              : "Sending file that arrived while the daemon was stopped",
                      {{"file", path}});
        if (dirWatch* w = watchOf(watches, path)) w->takeOn(path);
      });
  std::optional<StartOfRun> start;
  if (state) start.emplace(*state, watches, *hashCache, figures, backlog, options.sendMissed, ctx);
  runEventLoop(ctx, stop, *watcher, watches, wg, *hashCache, &figures, state.get(),
               start ? &*start : nullptr, &backlog);
  watcher->Close();
  stop();
  // After a shutdown this finds nothing left to do. Should the loop ever end
  // because the notifier's streams did, the jobs still end (the context is
  // cancelled now) before the objects they use are destroyed.
  backlog.Stop();
  start.reset();
  stopDebouncers(watches, state.get());
  wg.Wait();
  figures.Close();
  return 0;
}

}  // namespace tavel
