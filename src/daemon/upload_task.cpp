#include "daemon/upload_task.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "daemon/figures.h"
#include "daemon/hash_cache.h"
#include "daemon/path_order.h"
#include "daemon/state_store.h"
#include "support/cancellation.h"
#include "support/guarded_files.h"
#include "support/logger.h"
#include "support/wait_group.h"
#include "upload/empty_file.h"
#include "upload/job_runner.h"
#include "upload/uploader.h"

namespace tavel {

namespace {

// Content read by the content check that files waiting for a slot may keep,
// all together, for their first attempt: a burst of a few thousand alarms
// then reads each file once, and a larger one holds no more than this and
// reads the rest again when their turn comes.
constexpr std::size_t kKeptWhileWaiting = 4 * 1024 * 1024;

// A task's final outcome in the daemon's figures; a cancelled task has none.
// A delivery is timed from the path's last event before it was taken on.
void noteOutcome(Figures& figures, FileKind kind, const std::string& file,
                 const UploadOutcome& outcome, const TakenOn& taken) {
  using Kind = UploadOutcome::Kind;
  switch (outcome.kind) {
    case Kind::kUploaded: {
      std::optional<double> seconds;
      if (taken.lastEvent) {
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *taken.lastEvent)
                      .count();
      }
      figures.Delivered(kind, file, seconds);
      break;
    }
    case Kind::kRejected:
      figures.Rejected(kind, file, "HTTP " + std::to_string(outcome.httpStatus));
      break;
    case Kind::kExhausted:
      figures.Exhausted(kind, file, outcome.error ? outcome.error->text() : "");
      break;
    case Kind::kSkippedEmpty:
      figures.Skipped(kind);
      break;
    case Kind::kTooLarge:
      figures.Rejected(kind, file, "too large to send");
      break;
    case Kind::kCancelled:
    case Kind::kUnchanged:
      break;
  }
}

// What a file waiting for a slot keeps of the content check's read, for its
// task's first attempt: the bytes, and their digest to tell whether they are
// still the latest, and the request body built from them, if it was. One
// string, the body and the digest after the bytes, so that a burst of
// waiting files costs no allocation more than the bytes themselves.
class KeptContent {
 public:
  // Sized exactly: appended to, the bytes' own string would grow to twice
  // their size, and the budget counts bytes, not capacity.
  KeptContent(std::string_view bytes, std::string_view digest,
              const std::optional<std::string>& body = std::nullopt)
      : bytesSize_(bytes.size()), bodySize_(body ? body->size() : 0), hasBody_(body.has_value()) {
    data_.reserve(Size(bytes, digest, body));
    data_.append(bytes);
    if (body) data_.append(*body);
    data_.append(digest);
  }
  // What the kept content of these takes, for the budget.
  static std::size_t Size(std::string_view bytes, std::string_view digest,
                          const std::optional<std::string>& body) {
    return bytes.size() + digest.size() + (body ? body->size() : 0);
  }
  std::string_view digest() const { return std::string_view(data_).substr(bytesSize_ + bodySize_); }
  std::size_t size() const { return data_.size(); }
  // The body, if it was kept; taken before the bytes.
  std::optional<std::string> TakeBody() {
    if (!hasBody_) return std::nullopt;
    return std::string(data_, bytesSize_, bodySize_);
  }
  // The bytes; the kept content is gone afterwards.
  std::string TakeBytes() {
    data_.resize(bytesSize_);
    return std::move(data_);
  }

 private:
  std::string data_;
  std::size_t bytesSize_;
  std::size_t bodySize_;
  bool hasBody_;
};

// Whether content read with `digest` is still the latest content taken on
// for `path`: nothing newer has been read there since (a path whose file
// was removed has no digest left, and no newer content either).
bool stillLatest(HashCache& cache, const std::string& path, std::string_view digest) {
  return cache.RecordedOrNone(path, digest);
}

}  // namespace

struct UploadTasks::Target {
  Target(const UploadTaskShared& s, UploadKind k, std::string u, std::string key)
      : shared(s), kind(k), url(std::move(u)), apiKey(std::move(key)) {}

  UploadTaskShared shared;
  UploadKind kind;
  std::string url;
  std::string apiKey;
  // The order of the requests of each path of the directory.
  mutable PathOrder order;
};

namespace {

using Target = UploadTasks::Target;

// The attempts of one task, and the stages they pass through in the
// figures: a request while an attempt holds its slot, back-off from a
// failed attempt's wait to the next attempt. Lives in the task's coroutine
// frame, which outlives the job that calls it.
//
// A file that could not be read when its quiet period ended (its directory
// gone for a moment, a lock) was taken on without its content being known:
// unreadable is not changed. Each attempt then reads it first, and the
// first read that succeeds decides by its digest: content already taken on
// for the path ends the task with nothing sent, anything else is sent.
class Attempts {
 public:
  Attempts(const Target& target, FirstAttempt first, bool unread, const PathOrder::Hold& hold)
      : target_(target), first_(std::move(first)), unread_(unread), hold_(hold) {}
  Attempts(const Attempts&) = delete;
  Attempts& operator=(const Attempts&) = delete;
  ~Attempts() { LeaveBackoff(); }

  // One attempt: waits for the path's turn, then for a free slot, then
  // sends. The slot is held for the attempt only, not for the task: a task
  // waiting out its back-off (a server down, a file that cannot be read)
  // must not keep new alarms from being sent; and never while waiting for
  // the turn, which a task holding it may need a slot to give back. The
  // first attempt comes with what FirstAttempt holds; its bytes go only
  // while sending them keeps the path's order.
  Task<Status> Next(const CancellationContext& ctx, const std::string& path, const std::string& url,
                    const std::string& apiKey) {
    LeaveBackoff();
    FirstAttempt first = std::exchange(first_, FirstAttempt());
    PathOrder& order = target_.order;
    PathOrder::Turn turn;
    if (!order.TryTurn(hold_, turn)) {
      first.permit = JobSlots::Permit();
      Task<PathOrder::Turn> wait = order.WaitTurn(hold_);
      turn = co_await std::move(wait);
    }
    if (first.bytes && !(turn.NothingSentSince(hold_.stamp()) &&
                         stillLatest(target_.shared.cache, path, first.digest))) {
      first.bytes.reset();
    }
    if (!first.bytes) first.body.reset();
    if (unread_) {
      Result<FileSnapshot> read =
          snapshotFile(path, target_.kind == UploadKind::kJSON ? kKeepContentUpTo : 0);
      if (!read.ok()) co_return read.error();
      if (!target_.shared.cache.Changed(path, read)) co_return NothingToSendError(path);
      unread_ = false;
      first.bytes = std::move(read->content);
    }
    JobSlots::Permit permit = std::move(first.permit);
    if (!permit.Held()) permit = co_await target_.shared.slots.Acquire();
    Figures& figures = target_.shared.figures;
    figures.Owe(OwedStage::kRequest, +1);
    struct Sent {
      Figures& figures;
      ~Sent() { figures.Owe(OwedStage::kRequest, -1); }
    } sent{figures};
    const Uploader& uploader = target_.shared.uploader;
    if (first.body) {
      Task<Status> send = uploader.sendJSONPrepared(ctx, std::move(*first.body), url, apiKey);
      co_return co_await std::move(send);
    }
    if (first.bytes) {
      Task<Status> send = uploader.sendJSONContent(ctx, path, std::move(*first.bytes), url, apiKey);
      co_return co_await std::move(send);
    }
    if (target_.kind == UploadKind::kPDF) {
      Task<Status> send = uploader.sendMultipart(ctx, path, url, apiKey);
      co_return co_await std::move(send);
    }
    Task<Status> send = uploader.sendJSONBody(ctx, path, url, apiKey);
    co_return co_await std::move(send);
  }

  void EnterBackoff() {
    if (!inBackoff_) target_.shared.figures.Owe(OwedStage::kBackoff, +1);
    inBackoff_ = true;
  }
  void LeaveBackoff() {
    if (std::exchange(inBackoff_, false)) target_.shared.figures.Owe(OwedStage::kBackoff, -1);
  }

 private:
  const Target& target_;
  FirstAttempt first_;
  bool unread_;
  const PathOrder::Hold& hold_;
  bool inBackoff_ = false;
};

// What the content check's read saw of a file: whether it counts as empty
// (when the read told), its size (when it was read), and that the read
// failed (`unread`).
struct ReadSeen {
  std::optional<bool> empty;
  std::optional<std::int64_t> size;
  bool unread = false;
};

// One upload task: the upload job of UploadJSON or UploadPDF, its attempts
// One upload task: the upload job of UploadJSON or UploadPDF, its attempts
// bounded by the slots and kept in the path's order, told what the content
// check saw (`seen`). With a state, the task starts once the path's owed mark
// (`owed`) is on disk, and a final outcome clears it.
Task<void> runTask(std::shared_ptr<const Target> target, std::string path, FirstAttempt first,
                   ReadSeen seen, std::uint64_t owed, TakenOn taken) {
  const UploadTaskShared& shared = target->shared;
  if (shared.state != nullptr) {
    Task<void> durable = shared.state->Durable(owed);
    co_await std::move(durable);
  }
  // The sender and the back-off hook reach `attempts` by reference: it
  // lives in this frame, which outlives the job, their only caller.
  Attempts attempts(*target, std::move(first), seen.unread, taken.hold);
  Sender send = [&attempts](const CancellationContext& c, const std::string& f,
                            const std::string& u,
                            const std::string& k) { return attempts.Next(c, f, u, k); };
  UploadJobOptions options;
  options.empty = seen.empty;
  options.size = seen.size;
  options.onBackoff = [&attempts](int, std::chrono::milliseconds, const Error&) {
    attempts.EnterBackoff();
  };
  Task<UploadOutcome> job = shared.uploader.runUploadJob(
      shared.ctx, path, target->url, target->apiKey, std::move(send), std::move(options));
  const UploadOutcome outcome = co_await std::move(job);
  attempts.LeaveBackoff();
  noteOutcome(shared.figures, target->kind == UploadKind::kPDF ? FileKind::kPDF : FileKind::kJSON,
              path, outcome, taken);
  if (shared.state != nullptr && outcome.kind != UploadOutcome::Kind::kCancelled) {
    shared.state->Finish(path);
  }
}

void spawnTask(const std::shared_ptr<const Target>& target, const std::string& path,
               FirstAttempt first, ReadSeen seen, std::uint64_t owed, TakenOn taken) {
  SpawnJob(target->shared.executor, target->shared.wg,
           runTask(target, path, std::move(first), seen, owed, std::move(taken)));
}

// The task of a file that waited for its slot, with what it kept, if
// anything. A newer version of the file may have ended its quiet period
// while this one waited, and its task may be sent first: the kept bytes
// would then reach the server after newer ones. They are sent only while
// they are still the latest content taken on for the path; otherwise the
// task reads the file as it is now, and tests it again.
void startAfterWaiting(const std::shared_ptr<const Target>& target, const std::string& path,
                       std::optional<KeptContent> kept, ReadSeen seen, JobSlots::Permit permit,
                       std::uint64_t owed, TakenOn taken) {
  FirstAttempt first{std::move(permit), std::nullopt};
  if (kept) {
    target->shared.keptWhileWaiting.fetch_sub(kept->size());
    if (stillLatest(target->shared.cache, path, kept->digest())) {
      first.digest = kept->digest();
      first.body = kept->TakeBody();
      first.bytes = kept->TakeBytes();
    } else {
      seen.empty.reset();
      seen.size.reset();
    }
  }
  spawnTask(target, path, std::move(first), seen, owed, std::move(taken));
}

// A path taken on: `read` made after `taken.hold` was taken; `body`, if
// any, built from the content it keeps.
void takeOn(const std::shared_ptr<const Target>& target, const std::string& path,
            Result<FileSnapshot> read, TakenOn taken, std::optional<std::string> body = {});

}  // namespace

UploadTasks::UploadTasks(const UploadTaskShared& shared, UploadKind kind, std::string url,
                         std::string apiKey)
    : target_(std::make_shared<const Target>(shared, kind, std::move(url), std::move(apiKey))) {}

void UploadTasks::TakeOn(const std::string& path) const {
  target_->shared.figures.QuietPeriodsChanged();
  PathOrder::Hold hold = target_->order.Take(path);
  Result<FileSnapshot> read =
      snapshotFile(path, target_->kind == UploadKind::kJSON ? kKeepContentUpTo : 0);
  takeOn(target_, path, std::move(read), TakenOn{std::move(hold), std::nullopt});
}

void UploadTasks::TakeOn(const std::string& path,
                         std::chrono::steady_clock::time_point lastEvent) const {
  target_->shared.figures.QuietPeriodsChanged();
  PathOrder::Hold hold = target_->order.Take(path);
  Result<FileSnapshot> read =
      snapshotFile(path, target_->kind == UploadKind::kJSON ? kKeepContentUpTo : 0);
  takeOn(target_, path, std::move(read), TakenOn{std::move(hold), lastEvent});
}

std::size_t UploadTasks::Waiting() const { return target_->shared.slots.Waiting(); }

PathOrder::Hold UploadTasks::Hold(const std::string& path) const {
  return target_->order.Take(path);
}

void UploadTasks::TakeOnWhole(const std::string& path, Result<FileSnapshot> read, TakenOn taken,
                              std::optional<std::string> body) const {
  target_->shared.figures.QuietPeriodsChanged();
  takeOn(target_, path, std::move(read), std::move(taken), std::move(body));
}

namespace {

void takeOn(const std::shared_ptr<const Target>& target, const std::string& path,
            Result<FileSnapshot> read, TakenOn taken, std::optional<std::string> body) {
  const UploadTaskShared& shared = target->shared;
  if (!read.ok() && !admitRead(path, read.error())) {
    // Told once: the next start passes over it while it stays as it is.
    if (shared.state != nullptr) {
      if (Result<FileStamp> stamp = StampOf(path); stamp.ok()) {
        shared.state->Record(path, "", *stamp);
      }
    }
    return;
  }
  if (!shared.cache.Changed(path, read)) return;
  // Taken on: owed until its task ends in a final outcome. A file that
  // could not be read is known by its entry's stamp, so that the next start
  // passes over it (a socket, say) while it stays as it is.
  auto stampOf = [&]() -> FileStamp {
    if (read.ok()) return read->stamp;
    Result<FileStamp> entry = StampOf(path);
    return entry.ok() ? *entry : FileStamp{};
  };
  const std::uint64_t owed =
      shared.state ? shared.state->Owe(path, read.ok() ? read->digest : std::string(), stampOf())
                   : 0;
  ReadSeen seen;
  seen.unread = !read.ok();
  std::optional<std::string> content;
  if (read.ok()) {
    content = std::move(read->content);
    seen.size = read->stamp.size;
  }
  if (!content) body.reset();
  // An empty file needs no slot: its task only says so. A file whose
  // content was seen to be something is not tested again by its task.
  if (content) seen.empty = isEmptyContent(path, *content);
  JobSlots::Permit permit;
  if (seen.empty.value_or(false) || shared.slots.TryAcquire(permit)) {
    FirstAttempt first{std::move(permit), std::move(content)};
    if (read.ok()) first.digest = std::move(read->digest);
    first.body = std::move(body);
    spawnTask(target, path, std::move(first), seen, owed, std::move(taken));
    return;
  }
  // No slot free: the task begins when one is, with the content while the
  // budget for it lasts, otherwise reading the file afresh then. Counted
  // from now, so that shutdown waits for it too.
  std::optional<KeptContent> kept;
  if (content) {
    const std::size_t size = KeptContent::Size(*content, read->digest, body);
    if (shared.keptWhileWaiting.fetch_add(size) + size <= kKeptWhileWaiting) {
      kept.emplace(*content, read->digest, body);
    } else {
      shared.keptWhileWaiting.fetch_sub(size);
    }
    content.reset();
  }
  shared.wg.Add(1);
  shared.slots.WhenFree(shared.executor, [target, path, kept = std::move(kept), seen, owed,
                                          taken = std::move(taken)](JobSlots::Permit p) mutable {
    startAfterWaiting(target, path, std::move(kept), seen, std::move(p), owed, std::move(taken));
    target->shared.wg.Done();
  });
}

}  // namespace

bool admitRead(const std::string& path, const Error& readError) {
  if (readError.sys_errno() == ELOOP) return admitWatchedFile(path);
  if (readError.Find<NotAFile>() == nullptr) return true;
  logger().Error("Watcher: refusing file that is not a regular file",
                 {{"file", path}, {"error", readError}});
  return false;
}

bool admitWatchedFile(const std::string& path) {
  Result<struct stat> st = StatNoFollow(path);
  if (st.ok() || st.error().sys_errno() != ELOOP) return true;
  logger().Error("Watcher: refusing file reached through a symbolic link",
                 {{"file", path}, {"error", st.error()}});
  return false;
}

}  // namespace tavel
