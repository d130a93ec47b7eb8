#include "daemon/figures.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "support/durable_file.h"
#include "support/files.h"
#include "support/json/reader.h"
#include "support/json/writer.h"
#include "support/logger.h"

namespace tavel {

namespace {

double secondsNow() {
  return std::chrono::duration<double>(WallClockNow().time_since_epoch()).count();
}

json::Object countsObject(const DaemonFigures::Counts& c) {
  return json::Object{{"delivered", static_cast<double>(c.delivered)},
                      {"rejected", static_cast<double>(c.rejected)},
                      {"exhausted", static_cast<double>(c.exhausted)},
                      {"skipped", static_cast<double>(c.skipped)},
                      {"resumed", static_cast<double>(c.resumed)},
                      {"last_delivery_seconds", c.lastDeliverySeconds},
                      {"max_delivery_seconds", c.maxDeliverySeconds}};
}

constexpr double kLargestCount = 9007199254740992.0;  // 2^53
constexpr double kLatestTime = 253402300799.0;        // 9999-12-31T23:59:59Z
constexpr double kLongestDelivery = 86400.0;

// Reads members of one object into the record; a member of the wrong type
// or out of its range is an error, a missing one keeps the default.
class Fields {
 public:
  // The object is held by reference, so it must outlive this reader and every nested reader taken
  // from it.
  Fields(const json::Object& object, std::string context)
      : object_(object), context_(std::move(context)) {}

  const json::Value* find(std::string_view name) const {
    auto it = object_.find(name);
    return it == object_.end() ? nullptr : &it->second;
  }
  void number(std::string_view name, double& out) {
    if (const json::Value* v = find(name)) {
      if (v->is_number()) {
        out = v->as_number();
      } else {
        fail(name, "a number");
      }
    }
  }
  // A whole number from 0 to `max` (at most 2^53, beyond which a double
  // holds no longer every whole number); anything else, 1e308 or 2.5, is
  // a broken file, never a figure to show.
  void count(std::string_view name, std::uint64_t& out, double max = kLargestCount) {
    double d = static_cast<double>(out);
    number(name, d);
    if (!(d >= 0 && d <= max && d == std::floor(d))) {
      fail(name, "a count");
      return;
    }
    out = static_cast<std::uint64_t>(d);
  }
  // Seconds since the epoch, 0 for never, up to the end of the year 9999.
  void time(std::string_view name, double& out) {
    double d = out;
    number(name, d);
    if (!(d >= 0 && d <= kLatestTime)) {
      fail(name, "a time");
      return;
    }
    out = d;
  }
  // Seconds a delivery took: from 0 up to a day, far beyond any job's life
  // (its five attempts, its waits for a slot and its path's turn).
  void seconds(std::string_view name, double& out) {
    double d = out;
    number(name, d);
    if (!(d >= 0 && d <= kLongestDelivery)) {
      fail(name, "a number of seconds");
      return;
    }
    out = d;
  }
  void text(std::string_view name, std::string& out) {
    if (const json::Value* v = find(name)) {
      if (v->is_string()) {
        out = v->as_string();
      } else {
        fail(name, "a string");
      }
    }
  }
  void texts(std::string_view name, std::vector<std::string>& out) {
    if (const json::Value* v = find(name)) {
      if (!v->is_array()) return fail(name, "a list of strings");
      for (const json::Value& item : v->as_array()) {
        if (!item.is_string()) return fail(name, "a list of strings");
        out.push_back(item.as_string());
      }
    }
  }
  void flag(std::string_view name, bool& out) {
    if (const json::Value* v = find(name)) {
      if (v->is_bool()) {
        out = v->as_bool();
      } else {
        fail(name, "true or false");
      }
    }
  }
  // The nested object `name`, or an empty one.
  Fields object(std::string_view name) {
    static const json::Object kEmpty;
    if (const json::Value* v = find(name)) {
      if (v->is_object()) return Fields(v->as_object(), context_ + std::string(name) + ".");
      fail(name, "an object");
    }
    return Fields(kEmpty, context_);
  }
  std::optional<Error> error() const { return error_; }
  void merge(const Fields& inner) {
    if (!error_ && inner.error_) error_ = inner.error_;
  }

 private:
  // Keeps the first error and ignores later ones. The context gives the full path of a nested
  // member, as in "owed.waiting is not a count".
  void fail(std::string_view name, std::string_view what) {
    if (!error_) error_ = Error(context_ + std::string(name) + " is not " + std::string(what));
  }

  const json::Object& object_;
  std::string context_;
  std::optional<Error> error_;
};

}  // namespace

std::string_view FileKindName(FileKind kind) { return kind == FileKind::kPDF ? "pdf" : "json"; }

// Any extension other than .pdf counts as JSON, as does having none.
FileKind FileKindOf(std::string_view path) {
  return LowerExtension(path) == ".pdf" ? FileKind::kPDF : FileKind::kJSON;
}

std::string FiguresPath(const std::string& stateDir) { return stateDir + "/figures.json"; }

std::string FiguresToJSON(const DaemonFigures& f) {
  json::Object root{
      {"version", 1},
      {"started", f.started},
      {"updated", f.updated},
      {"pid", static_cast<double>(f.pid)},
      {"last_delivery", json::Object{{"at", f.lastDeliveryAt}, {"file", f.lastDeliveryFile}}},
      {"last_failure",
       json::Object{
           {"at", f.lastFailureAt}, {"file", f.lastFailureFile}, {"reason", f.lastFailureReason}}},
      {"last_outcome_failed", f.lastOutcomeFailed},
      {"owed", json::Object{{"quiet_period", static_cast<double>(f.owed.quietPeriod)},
                            {"waiting", static_cast<double>(f.owed.waiting)},
                            {"backoff", static_cast<double>(f.owed.backoff)},
                            {"request", static_cast<double>(f.owed.request)}}},
      {"missed", static_cast<double>(f.missed)},
      {"config_digest", f.configDigest},
  };
  if (!f.missedFiles.empty()) {
    json::Array named;
    for (const std::string& file : f.missedFiles) named.emplace_back(file);
    root.emplace("missed_files", std::move(named));
  }
  for (FileKind kind : kFileKinds) root.emplace(FileKindName(kind), countsObject(f.of(kind)));
  return json::Write(root) + "\n";
}

Result<DaemonFigures> FiguresFromJSON(std::string_view text) {
  Result<json::Object> parsed = json::ParseObject(text);
  if (!parsed.ok()) return Error::Wrap("figures", std::move(parsed).error());
  DaemonFigures f;
  Fields root(*parsed, "");
  root.time("started", f.started);
  root.time("updated", f.updated);
  std::uint64_t pid = 0;
  root.count("pid", pid, 2147483647.0);
  f.pid = static_cast<std::int64_t>(pid);
  for (FileKind kind : kFileKinds) {
    Fields c = root.object(FileKindName(kind));
    DaemonFigures::Counts& counts = f.of(kind);
    c.count("delivered", counts.delivered);
    c.count("rejected", counts.rejected);
    c.count("exhausted", counts.exhausted);
    c.count("skipped", counts.skipped);
    c.count("resumed", counts.resumed);
    c.seconds("last_delivery_seconds", counts.lastDeliverySeconds);
    c.seconds("max_delivery_seconds", counts.maxDeliverySeconds);
    root.merge(c);
  }
  Fields delivery = root.object("last_delivery");
  delivery.time("at", f.lastDeliveryAt);
  delivery.text("file", f.lastDeliveryFile);
  Fields failure = root.object("last_failure");
  failure.time("at", f.lastFailureAt);
  failure.text("file", f.lastFailureFile);
  failure.text("reason", f.lastFailureReason);
  root.flag("last_outcome_failed", f.lastOutcomeFailed);
  Fields owed = root.object("owed");
  owed.count("quiet_period", f.owed.quietPeriod);
  owed.count("waiting", f.owed.waiting);
  owed.count("backoff", f.owed.backoff);
  owed.count("request", f.owed.request);
  root.count("missed", f.missed);
  root.texts("missed_files", f.missedFiles);
  root.text("config_digest", f.configDigest);
  for (const Fields* inner : {&delivery, &failure, &owed}) root.merge(*inner);
  if (std::optional<Error> e = root.error()) return Error::Wrap("figures", *e);
  return f;
}

Figures::Figures(boost::asio::any_io_executor executor, std::string path,
                 std::chrono::milliseconds interval, Publisher publish, std::string configDigest)
    : path_(std::move(path)),
      interval_(interval),
      publish_(std::move(publish)),
      timer_(std::move(executor)) {
  life_->figures = this;
  figures_.configDigest = std::move(configDigest);
  figures_.started = secondsNow();
  figures_.pid = ::getpid();
  if (path_.empty()) return;
  // The last delivery and failure outlive a restart: an operator asks when
  // the last alarm went out, not when the daemon last started.
  if (Result<std::string> text = ReadFile(path_); text.ok()) {
    if (Result<DaemonFigures> before = FiguresFromJSON(*text); before.ok()) {
      figures_.lastDeliveryAt = before->lastDeliveryAt;
      figures_.lastDeliveryFile = before->lastDeliveryFile;
      figures_.lastFailureAt = before->lastFailureAt;
      figures_.lastFailureFile = before->lastFailureFile;
      figures_.lastFailureReason = before->lastFailureReason;
      figures_.lastOutcomeFailed = before->lastOutcomeFailed;
    }
  }
  // A power cut between a temporary file's creation and its rename leaves
  // it behind; nothing else ever will.
  const std::string temporary = TemporaryPrefixOf(path_);
  if (Result<std::vector<std::string>> names = DirectoryNames(ParentDir(path_)); names.ok()) {
    const std::string prefix = BaseName(temporary);
    for (const std::string& name : *names) {
      if (name.starts_with(prefix)) ::unlink((ParentDir(path_) + "/" + name).c_str());
    }
  }
  // Published at once, so that `health` sees this run from its start.
  std::lock_guard lock(mu_);
  changedLocked();
}

Figures::~Figures() { Close(); }

void Figures::SetQuietPeriodCount(std::function<std::size_t()> count) {
  std::lock_guard lock(mu_);
  quietCount_ = std::move(count);
}

void Figures::SetWaitingCount(std::function<std::size_t()> count) {
  std::lock_guard lock(mu_);
  waitingCount_ = std::move(count);
}

void Figures::Delivered(FileKind kind, const std::string& file, std::optional<double> seconds) {
  const double now = secondsNow();
  std::lock_guard lock(mu_);
  DaemonFigures::Counts& counts = figures_.of(kind);
  ++counts.delivered;
  if (seconds) {
    counts.lastDeliverySeconds = *seconds;
    counts.maxDeliverySeconds = std::max(counts.maxDeliverySeconds, *seconds);
  }
  figures_.lastDeliveryAt = now;
  figures_.lastDeliveryFile = file;
  figures_.lastOutcomeFailed = false;
  changedLocked();
}

void Figures::Rejected(FileKind kind, const std::string& file, std::string reason) {
  failed(&DaemonFigures::Counts::rejected, kind, file, std::move(reason));
}

void Figures::Exhausted(FileKind kind, const std::string& file, std::string reason) {
  failed(&DaemonFigures::Counts::exhausted, kind, file, std::move(reason));
}

void Figures::failed(std::uint64_t DaemonFigures::Counts::*count, FileKind kind,
                     const std::string& file, std::string reason) {
  const double now = secondsNow();
  std::lock_guard lock(mu_);
  ++(figures_.of(kind).*count);
  figures_.lastFailureAt = now;
  figures_.lastFailureFile = file;
  // An error can quote the key (a redirect's URL); health shows the reason.
  figures_.lastFailureReason = Logger::WithoutSecret(std::move(reason));
  figures_.lastOutcomeFailed = true;
  changedLocked();
}

void Figures::Skipped(FileKind kind) {
  std::lock_guard lock(mu_);
  ++figures_.of(kind).skipped;
  changedLocked();
}

void Figures::Resumed(std::string_view file) {
  std::lock_guard lock(mu_);
  ++figures_.of(FileKindOf(file)).resumed;
  changedLocked();
}

void Figures::Missed(std::size_t files, std::vector<std::string> named) {
  std::lock_guard lock(mu_);
  figures_.missed += files;
  for (std::string& file : named) figures_.missedFiles.push_back(std::move(file));
  changedLocked();
}

void Figures::Owe(OwedStage stage, int delta) {
  std::lock_guard lock(mu_);
  DaemonFigures::Owed& owed = figures_.owed;
  std::uint64_t& n = stage == OwedStage::kQuietPeriod ? owed.quietPeriod
                     : stage == OwedStage::kWaiting   ? owed.waiting
                     : stage == OwedStage::kBackoff   ? owed.backoff
                                                      : owed.request;
  // Stops at zero instead of wrapping: 2 with a delta of -3 gives 0. Otherwise the negative delta
  // is converted to unsigned and the sum wraps round to the right answer, so 2 with -1 gives 1.
  n = delta < 0 && n < static_cast<std::uint64_t>(-delta) ? 0 : n + delta;
  changedLocked();
}

// Called without the lock while a write is already scheduled, this costs one atomic load. The
// count itself is not passed in, because Flush asks for it when it writes.
void Figures::QuietPeriodsChanged() {
  if (scheduled_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  changedLocked();
}

// Needs mu_ held. The record is marked dirty even when no timer is armed, so that an explicit
// Flush or the one in Close still writes the change.
void Figures::changedLocked() {
  dirty_ = true;
  if (closed_ || path_.empty() || scheduled_.load(std::memory_order_relaxed)) return;
  scheduled_.store(true, std::memory_order_relaxed);
  // With an interval of 1000 ms and a last write at 5000, a change at 5300 is written at 6000,
  // while one at 8000 is written at once.
  const auto due = std::max(std::chrono::steady_clock::now(), lastWrite_ + interval_);
  timer_.expires_at(due);
  // The callback holds life_ rather than this, so it may run after the object is gone and then
  // finds a null pointer. It keeps life->mu for the whole write, which is what makes Close wait
  // for it.
  timer_.async_wait([life = life_](const boost::system::error_code& ec) {
    std::lock_guard alive(life->mu);
    if (!ec && life->figures != nullptr) life->figures->scheduledWrite();
  });
}

void Figures::scheduledWrite() {
  {
    std::lock_guard lock(mu_);
    // Cleared before the write, so that a change arriving while the file is being written arms the
    // timer again instead of counting on this write.
    scheduled_.store(false, std::memory_order_relaxed);
    if (closed_) return;
  }
  if (Status s = Flush(); !s.ok()) {
    logger().Debug("Figures not written", {{"path", path_}, {"error", s.error()}});
  }
}

Status Figures::Flush() {
  if (path_.empty()) return OkStatus();
  std::lock_guard writing(writeMu_);
  DaemonFigures snapshot;
  std::function<std::size_t()> quiet;
  std::function<std::size_t()> waiting;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return OkStatus();
    dirty_ = false;
    lastWrite_ = std::chrono::steady_clock::now();
    quiet = quietCount_;
    waiting = waitingCount_;
    snapshot = figures_;
  }
  // Asked outside the lock: the debouncers take their own.
  if (quiet) snapshot.owed.quietPeriod = quiet();
  if (waiting) snapshot.owed.waiting = waiting();
  snapshot.updated = secondsNow();
  if (publish_) {
    publish_(path_, FiguresToJSON(snapshot));
    return OkStatus();
  }
  return WriteFileAtomic(path_, FiguresToJSON(snapshot), 0644, Durability::kDataFlushed);
}

// Must not be called from the quiet-period callback, since a timed write runs that with life_->mu
// held. Whatever the callback refers to must still exist here, because the final Flush may ask it
// once more.
void Figures::Close() {
  {
    // Waits for a write the timer has begun; none begins afterwards.
    std::lock_guard alive(life_->mu);
    life_->figures = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    // A repeated call ends here, so the destructor adds nothing after an explicit Close.
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
  }
  if (Status s = Flush(); !s.ok()) {
    logger().Debug("Figures not written", {{"path", path_}, {"error", s.error()}});
  }
}

// Returns the record as held in memory. The quiet-period count that Flush asks for and its
// "updated" time go into the written copy alone and do not appear here.
DaemonFigures Figures::Snapshot() const {
  std::lock_guard lock(mu_);
  return figures_;
}

}  // namespace tavel
