#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "upload/foreground_send.h"

namespace tavel {

// The two kinds of file the daemon sends; figures are kept per kind.
inline constexpr std::array<FileKind, 2> kFileKinds = {FileKind::kJSON, FileKind::kPDF};
// "json" or "pdf", as the figures file and the metrics name them.
std::string_view FileKindName(FileKind kind);
// The kind of a watched path, by its extension (".pdf" in any case: PDF).
FileKind FileKindOf(std::string_view path);

// Where a file the daemon owes is now.
enum class OwedStage { kQuietPeriod, kWaiting, kBackoff, kRequest };

// What the daemon publishes about its work: a plain record, written as the
// figures file and read back by `health`. Times are seconds since the epoch
// (0: never); counts are since `started`.
struct DaemonFigures {
  struct Counts {
    std::uint64_t delivered = 0;
    std::uint64_t rejected = 0;
    std::uint64_t exhausted = 0;  // quarantined after the last attempt
    std::uint64_t skipped = 0;    // empty files
    std::uint64_t resumed = 0;    // taken up again after a restart
    // Seconds from a delivered file's last event before it was taken on
    // (the end of its writes, its close, its move in) to its delivery: the
    // last delivery's and the largest since start (0: none yet). Files
    // taken up at start have no such event and are not timed.
    double lastDeliverySeconds = 0;
    double maxDeliverySeconds = 0;
  };
  struct Owed {
    std::uint64_t quietPeriod = 0;
    std::uint64_t waiting = 0;  // for a free slot
    std::uint64_t backoff = 0;
    std::uint64_t request = 0;
    std::uint64_t total() const { return quietPeriod + waiting + backoff + request; }
  };

  double started = 0;
  double updated = 0;  // when this record was written
  std::int64_t pid = 0;
  std::array<Counts, 2> counts = {};  // by FileKind
  double lastDeliveryAt = 0;
  std::string lastDeliveryFile;
  double lastFailureAt = 0;
  std::string lastFailureFile;
  std::string lastFailureReason;
  // The last final outcome of a job was a rejection or an exhausted job.
  bool lastOutcomeFailed = false;
  Owed owed;
  std::uint64_t missed = 0;  // files named as missed at start
  // The ones named by path (the first hundred), so that `health` can tell
  // those sent by hand since.
  std::vector<std::string> missedFiles;
  // ConfigDigest of the settings the daemon runs with ("": not known), so
  // that `health` and `config` can tell when the file has changed since.
  std::string configDigest;

  const Counts& of(FileKind kind) const { return counts[static_cast<std::size_t>(kind)]; }
  Counts& of(FileKind kind) { return counts[static_cast<std::size_t>(kind)]; }
};

// The record as the figures file holds it (a JSON object), and back. A
// file of another shape reads as an error naming what is wrong; members
// that are missing keep their defaults.
std::string FiguresToJSON(const DaemonFigures& figures);
Result<DaemonFigures> FiguresFromJSON(std::string_view text);

// What `health` reads of the figures file at most: the daemon's own is a
// few KiB, whatever it holds.
inline constexpr std::size_t kFiguresFileLimit = 1 << 20;

// "figures.json" in the state directory `stateDir`.
std::string FiguresPath(const std::string& stateDir);

// The daemon's running figures, published to one file. Any thread may report
// to it. A change schedules one write on `executor`, no sooner than
// `interval` after the previous one, so a burst costs at most one write per
// interval and an idle daemon none at all (no timer either). The file is
// replaced whole (temporary file with its data flushed, rename), so that a
// power cut leaves the last complete figures or none, never an empty file;
// the directory is not flushed, since a lost rename only costs figures.
// With `publish`, the content is handed to it (the state store's thread
// writes it) rather than written on the executor's thread, which must not
// wait on a slow disk. At construction the last delivery and failure of the
// previous run are taken over from the file, temporary files that a crash
// left beside it are removed, and the figures are published at once (a
// file that could not be read is thereby replaced). With an empty path it
// counts and writes nothing. Close (or destruction) before the executor
// stops.
class Figures {
 public:
  using Publisher = std::function<void(std::string path, std::string content)>;

  // `configDigest`: the settings this run uses (ConfigDigest), published
  // with the first write.
  Figures(boost::asio::any_io_executor executor, std::string path,
          std::chrono::milliseconds interval = std::chrono::seconds(1), Publisher publish = {},
          std::string configDigest = {});
  Figures(const Figures&) = delete;
  Figures& operator=(const Figures&) = delete;
  ~Figures();

  // How many paths are in their quiet period now, and how many files wait
  // for a free upload slot; asked when writing (in place of what Owe said
  // of those stages).
  void SetQuietPeriodCount(std::function<std::size_t()> count);
  void SetWaitingCount(std::function<std::size_t()> count);

  // Final outcomes of upload jobs.
  // `seconds`: its delivery time, when it has one.
  void Delivered(FileKind kind, const std::string& file,
                 std::optional<double> seconds = std::nullopt);
  void Rejected(FileKind kind, const std::string& file, std::string reason);
  void Exhausted(FileKind kind, const std::string& file, std::string reason);
  void Skipped(FileKind kind);
  // A file taken up again at start because an earlier run owed it.
  void Resumed(std::string_view file);
  // `files` more files named at start as having arrived while the daemon
  // was stopped, of which `named` by their path.
  void Missed(std::size_t files, std::vector<std::string> named = {});

  // A file enters (+1) or leaves (-1) a stage.
  void Owe(OwedStage stage, int delta);
  // The number of paths in their quiet period may have changed.
  void QuietPeriodsChanged();

  // Writes the file now (or hands it to the publisher) if anything changed
  // since the last write.
  Status Flush();
  // Flush, then no more writes.
  void Close();

  DaemonFigures Snapshot() const;

 private:
  void failed(std::uint64_t DaemonFigures::Counts::*count, FileKind kind, const std::string& file,
              std::string reason);
  void changedLocked();
  void scheduledWrite();

  const std::string path_;
  const std::chrono::milliseconds interval_;
  const Publisher publish_;
  mutable std::mutex mu_;
  DaemonFigures figures_;
  std::function<std::size_t()> quietCount_;
  std::function<std::size_t()> waitingCount_;
  boost::asio::steady_timer timer_;
  bool dirty_ = false;
  bool closed_ = false;
  // A write is scheduled; read without the lock to spare the event loop one
  // per event.
  std::atomic<bool> scheduled_{false};
  std::chrono::steady_clock::time_point lastWrite_{};
  std::mutex writeMu_;  // one write at a time
  // What the timer's handler may reach: a handler that fires while Close
  // runs, or after, finds no Figures and does nothing.
  struct Life {
    std::mutex mu;
    Figures* figures = nullptr;
  };
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace tavel
