#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "daemon/hash_cache.h"
#include "daemon/job_slots.h"
#include "daemon/path_order.h"
#include "support/result.h"

namespace tavel {

class CancellationContext;
class Figures;
class HashCache;
class StateStore;
class Uploader;
class WaitGroup;

// The life of one file in the daemon, from the end of its quiet period to
// the final outcome of its upload task.
//
// When a path's quiet period ends, TakeOn reads the file once: the read
// serves the link check, the content check, the state's stamp and, for an
// alarm document of up to 64 KiB, the content of the first attempt. A path
// whose content is new is taken on: marked owed in the state, then handed
// to a task, at once when an upload slot is free, else when one is.
//
// Who owns the bytes read at the end of the quiet period, and how long:
// they are one value at a time, never pointed into from another frame.
// The handler owns them while it decides; a task started at once takes
// them in its FirstAttempt; a file that has to wait for a slot keeps them
// in a KeptContent inside its waiting closure (within a budget of 4 MiB for
// all waiting files, else it keeps nothing), and when its slot comes they
// move into the FirstAttempt only if they are still the latest content
// taken on for the path. The task's first attempt takes them out of the
// FirstAttempt and sends them; they are gone afterwards, and every later
// attempt reads the file afresh.
//
// A task's first request starts once the path's owed mark is on disk; the
// task waits for it as a suspended coroutine, holding no thread. A final
// outcome (not a cancellation) ends the mark.
//
// Two tasks of one path (a file rewritten while its first upload is still
// owed) make their requests one at a time (PathOrder), and the bytes read
// at take-on go with a task's first request only if no request of the path
// ended after they were read and they are still the latest content taken
// on for it; otherwise that request reads the file afresh. So no request
// for a path carries content older than one made before it, whatever the
// timing of quiet periods, closes, slots and retries.

enum class UploadKind { kJSON, kPDF };

// Alarm documents up to this size are read once, for the content check, and
// the task started for them takes that content: its empty-file test looks at
// it, and the first attempt sends it when it can start at once. Larger
// files, and print-outs, are read afresh by the task.
inline constexpr std::size_t kKeepContentUpTo = 64 * 1024;

// What the upload tasks of every watched directory share. Each reference
// must outlive every task (they are RunDaemon's locals, and shutdown waits
// for `wg`).
struct UploadTaskShared {
  boost::asio::any_io_executor executor;
  const CancellationContext& ctx;
  const Uploader& uploader;
  Figures& figures;
  WaitGroup& wg;
  JobSlots& slots;
  HashCache& cache;
  // Bytes of content kept by files waiting for a slot, all directories.
  std::atomic<std::size_t>& keptWhileWaiting;
  // Where paths taken on are marked owed; none without a state.
  StateStore* state;
};

// The first attempt of a task: the slot taken when the task was started,
// if one was free then, and the content read at the end of the quiet
// period, if it was kept, with its digest. Owned by the task; its first
// attempt takes them.
struct FirstAttempt {
  JobSlots::Permit permit;
  std::optional<std::string> bytes;
  std::string digest = {};
  // The request body built from `bytes`, when the look at a writer's close
  // built it; it goes, and is dropped, with them.
  std::optional<std::string> body = {};
};

// What a take-on tells the task of its path: the path held in its order
// since before its content was read, and when the path's last event came
// (none for a file taken up at start), from which its delivery is timed.
struct TakenOn {
  PathOrder::Hold hold;
  std::optional<std::chrono::steady_clock::time_point> lastEvent;
};

// The upload tasks of one watched directory: its endpoint, key and kind.
// Cheap to copy (the directory's handler holds one); any thread may call
// TakeOn, also several at once for different paths.
class UploadTasks {
 public:
  UploadTasks(const UploadTaskShared& shared, UploadKind kind, std::string url, std::string apiKey);

  // The directory's handler for a path whose quiet period ended (its last
  // event at `lastEvent`), and for one taken up at start: reads it, and
  // starts its task when the content check says its content is new
  // (counted in the shared wait group from this moment, also while it
  // waits for a slot).
  void TakeOn(const std::string& path) const;
  void TakeOn(const std::string& path, std::chrono::steady_clock::time_point lastEvent) const;

  // Files taken on that wait for an upload slot, all directories.
  std::size_t Waiting() const;

  // For a file found whole at its writer's close: the path held before the
  // read (Hold), then TakeOn with that read instead of its own.
  PathOrder::Hold Hold(const std::string& path) const;
  // `body`, if any, is the request body built from the content `read`
  // keeps.
  void TakeOnWhole(const std::string& path, Result<FileSnapshot> read, TakenOn taken,
                   std::optional<std::string> body = std::nullopt) const;

  struct Target;

 private:
  std::shared_ptr<const Target> target_;
};

// Whether a debounced path may be read. A symbolic link is refused with an
// ERROR record: the daemon runs as root and the watched directories belong
// to someone else, so a link must not make it hash, upload or copy the file
// it points to. A path that cannot be examined passes; reading it reports.
bool admitWatchedFile(const std::string& path);

// Whether a debounced path whose read failed with `readError` is still
// taken on (its attempts then fail and are retried, as for a file that
// cannot be read for now). What is refused for good gets an ERROR record:
// a symbolic link (admitWatchedFile), and what is never read for its kind,
// a FIFO holding what a writer put there or a device ("Watcher: refusing
// file that is not a regular file"). The same rule holds for such an entry
// found new at start.
bool admitRead(const std::string& path, const Error& readError);

}  // namespace tavel
