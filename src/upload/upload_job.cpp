// The upload job: one file, up to five attempts, back-off, quarantine.
//
// A job notices shutdown at three places. Before each attempt it looks at
// the context and ends with "Upload cancelled". During a request the
// transport aborts the transfer at once; the sender then fails with the
// context's cause, which is logged as a failed attempt like any other, and
// the back-off wait that follows sees the cancelled context and ends at once
// with "Upload cancelled during backoff". During a wait the context's
// callback cancels the job's timer. No point of the job holds a thread
// while it waits. Quarantining is never cancelled: a job that reached it
// finishes its copy, which is why shutdown waits for every job.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <climits>
#include <exception>
#include <functional>
#include <random>

#include "support/files.h"
#include "support/guarded_files.h"
#include "support/logger.h"
#include "support/unicode.h"
#include "upload/http_error.h"
#include "upload/uploader.h"

namespace tavel {

std::atomic<std::chrono::milliseconds> UploadInitialDelay{std::chrono::seconds(1)};

namespace {

// Quarantine names carry a counter only when the plain name is taken; past
// this many, something else is wrong and the copy fails with EEXIST.
constexpr int kMaxNameCounter = 1000;

// "YYYYMMDD-HHMMSS"
constexpr std::size_t kStampLength = 15;

// The extension: from the last "." of the last path element, dot included.
std::string_view Extension(std::string_view base) {
  const std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

bool isJSONName(const std::string& path) { return LowerExtension(path) == ".json"; }

bool isEmptyJSON(std::string_view content) {
  const std::string_view rest = unicode::TrimWhiteSpace(content);
  return rest.empty() || rest == "\"\"" || rest == "[]" || rest == "{}" || rest == "null";
}

}  // namespace

Result<bool> isEmptyFile(const std::string& path) {
  Result<struct stat> st = StatNoFollow(path);
  if (!st.ok()) return st.error();
  if (st->st_size == 0) return true;
  if (!isJSONName(path)) return false;
  Result<std::string> content = ReadFileNoFollow(path);
  if (!content.ok()) return content.error();
  return isEmptyJSON(*content);
}

bool isEmptyContent(const std::string& path, std::string_view content) {
  if (content.empty()) return true;
  return isJSONName(path) && isEmptyJSON(content);
}

std::string quarantineFileName(const std::string& baseName, std::time_t now, int counter) {
  const std::string_view ext = Extension(baseName);
  const std::string_view stem = std::string_view(baseName).substr(0, baseName.size() - ext.size());
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string name(stem);
  name.append("_").append(stamp);
  if (counter > 0) name.append("-").append(std::to_string(counter));
  name.append(ext);
  return name;
}

QuarantineName fittedQuarantineName(const std::string& baseName, std::time_t now, int counter,
                                    std::size_t nameMax) {
  std::string name = quarantineFileName(baseName, now, counter);
  if (name.size() <= nameMax) return {std::move(name), false};
  const std::string_view stem =
      std::string_view(baseName).substr(0, baseName.size() - Extension(baseName).size());
  const std::string_view rest = std::string_view(name).substr(stem.size());
  const std::size_t room = nameMax > kOriginalNameSuffix.size() + rest.size()
                               ? nameMax - kOriginalNameSuffix.size() - rest.size()
                               : 0;
  std::size_t keep = std::min(room, stem.size());
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return {std::string(stem.substr(0, keep)).append(rest), true};
}

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The stem of "<stem>_YYYYMMDD-HHMMSS", if `name` has that form.
std::optional<std::string_view> StemBeforeStamp(std::string_view name) {
  if (name.size() < kStampLength + 1) return std::nullopt;
  const std::string_view stamp = name.substr(name.size() - kStampLength);
  if (name[name.size() - kStampLength - 1] != '_' || !AllDigits(stamp.substr(0, 8)) ||
      stamp[8] != '-' || !AllDigits(stamp.substr(9))) {
    return std::nullopt;
  }
  return name.substr(0, name.size() - kStampLength - 1);
}

}  // namespace

std::optional<std::string> quarantinedFrom(std::string_view copyName) {
  const std::string_view ext = Extension(copyName);
  const std::string_view rest = copyName.substr(0, copyName.size() - ext.size());
  std::optional<std::string_view> stem = StemBeforeStamp(rest);
  if (const std::size_t dash = rest.rfind('-'); !stem && dash != std::string_view::npos) {
    const std::string_view counter = rest.substr(dash + 1);
    if (AllDigits(counter) && counter[0] != '0') stem = StemBeforeStamp(rest.substr(0, dash));
  }
  if (!stem) return std::nullopt;
  return std::string(*stem).append(ext);
}

namespace {

// The longest name the quarantine directory takes.
std::size_t NameMaxOf(const std::string& dir) {
  const long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<std::size_t>(max) : NAME_MAX;
}

// A companion's content, if it is a name that `fromCopy` (the copy's name
// read backwards) could be the shortening of: the same extension, a stem
// that starts with the copy's. A companion left behind by a copy removed by
// hand thus never names another copy.
std::optional<std::string> OriginalNameIn(std::string content, std::string_view fromCopy) {
  if (!content.ends_with('\n')) return std::nullopt;
  content.pop_back();
  if (content.empty() || content.size() > NAME_MAX ||
      content.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  const std::string_view ext = Extension(fromCopy);
  const std::string_view stem = fromCopy.substr(0, fromCopy.size() - ext.size());
  if (Extension(content) != ext || !content.starts_with(stem)) return std::nullopt;
  return content;
}

}  // namespace

std::optional<std::string> quarantinedName(const std::string& dir, std::string_view copyName) {
  std::optional<std::string> fromCopy = quarantinedFrom(copyName);
  if (!fromCopy) return std::nullopt;
  const std::string companion =
      CleanPath(dir + "/" + std::string(copyName) + std::string(kOriginalNameSuffix));
  // A name and its line feed; anything longer is not a companion.
  Result<UniqueFd> fd = OpenNoFollow(companion);
  if (!fd.ok()) return fromCopy;
  std::string content(NAME_MAX + 2, '\0');
  ssize_t n;
  do {
    n = ::read(fd->get(), content.data(), content.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<std::size_t>(n) == content.size()) return fromCopy;
  content.resize(static_cast<std::size_t>(n));
  if (std::optional<std::string> original = OriginalNameIn(std::move(content), *fromCopy)) {
    return original;
  }
  return fromCopy;
}

void Uploader::copyToQuarantine(const std::string& filePath) const {
  Logger& log = logger();
  if (quarantineDir_.empty()) {
    log.Info("Quarantine disabled, keeping failed file in original directory",
             {{"file", filePath}, {"status", "failed_not_quarantined"}});
    return;
  }
  if (Status s = EnsureDir(quarantineDir_); !s.ok()) {
    log.Error("Failed to create quarantine directory",
              {{"file", filePath}, {"dir", quarantineDir_}, {"error", s.error()}});
    return;
  }
  const std::string base = BaseName(filePath);
  const std::time_t now = std::time(nullptr);
  // A name too long to take the time stamp is shortened, and then its
  // companion keeps the whole name for resend.
  const std::size_t nameMax = NameMaxOf(quarantineDir_);
  std::string dest =
      CleanPath(quarantineDir_ + "/" + fittedQuarantineName(base, now, 0, nameMax).name);
  // The copy is made under a name of its own and only then given its
  // quarantine name, so that a copy under that name is always whole: resend
  // may be listing the directory at any moment, and a kill -9 part-way
  // leaves only a file that nobody takes for a copy.
  Result<std::string> partial = copyUnderPartialName(filePath);
  if (!partial.ok()) {
    log.Error("Failed to copy file to quarantine",
              {{"file", filePath}, {"dest", dest}, {"error", partial.error()}});
    return;
  }
  // Two failed files with the same name in the same second must both
  // survive, so a taken name moves on to the next counter. A shortened
  // copy's companion is in place before the copy takes its name, so that
  // resend never finds the copy without it.
  std::string companion;  // where the companion is now; "" while unwritten
  for (int counter = 0;; ++counter) {
    const QuarantineName name = fittedQuarantineName(base, now, counter, nameMax);
    dest = CleanPath(quarantineDir_ + "/" + name.name);
    Status s = OkStatus();
    if (name.shortened && companion.empty()) {
      Result<std::string> written = writeUnderPartialName(base + "\n");
      s = written.ok() ? OkStatus() : Status(written.error());
      if (written.ok()) companion = std::move(*written);
    }
    if (s.ok() && name.shortened) {
      const std::string to = dest + std::string(kOriginalNameSuffix);
      s = RenameNoReplace(companion, to);
      if (s.ok()) companion = to;
    }
    if (s.ok()) s = RenameNoReplace(*partial, dest);
    if (s.ok()) {
      log.Info("Copied failed file to quarantine",
               {{"file", filePath}, {"dest", dest}, {"status", "failed_quarantined_copy"}});
      return;
    }
    if (s.error().sys_errno() != EEXIST || counter == kMaxNameCounter) {
      ::unlink(partial->c_str());
      if (!companion.empty()) ::unlink(companion.c_str());
      log.Error("Failed to copy file to quarantine",
                {{"file", filePath}, {"dest", dest}, {"error", s.error()}});
      return;
    }
  }
}

namespace {

// The first of a few random names in `dir` starting with
// kQuarantinePartialPrefix for which `make` (which must fail with EEXIST
// when the name is taken) succeeds. Short, so that a name that fits as a
// quarantine copy fits here too.
Result<std::string> underPartialName(const std::string& dir,
                                     const std::function<Status(const std::string&)>& make) {
  std::random_device random;
  std::uniform_int_distribution<int> digits(0, 999999);
  for (int attempt = 0;; ++attempt) {
    const std::string partial = CleanPath(dir + "/" + std::string(kQuarantinePartialPrefix) +
                                          std::to_string(digits(random)));
    const Status s = make(partial);
    if (s.ok()) return partial;
    if (s.error().sys_errno() != EEXIST || attempt == 99) return s.error();
  }
}

// A new file at `path` holding `content`, flushed; nothing is left on
// failure.
Status writeNewFile(const std::string& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return PosixError("open", path, errno);
  for (std::string_view left = content; !left.empty();) {
    const ssize_t n = ::write(fd.get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const Error failed = PosixError("write", path, n < 0 ? errno : EIO);
      ::unlink(path.c_str());
      return failed;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0 || fd.Close() != 0) {
    const Error failed = PosixError("sync", path, errno);
    ::unlink(path.c_str());
    return failed;
  }
  return OkStatus();
}

}  // namespace

Result<std::string> Uploader::copyUnderPartialName(const std::string& filePath) const {
  return underPartialName(quarantineDir_, [&](const std::string& partial) {
    return CopyFile(filePath, partial, CopyMode::kExclusive);
  });
}

Result<std::string> Uploader::writeUnderPartialName(std::string_view content) const {
  return underPartialName(
      quarantineDir_, [&](const std::string& partial) { return writeNewFile(partial, content); });
}

Task<void> Uploader::uploadWithRetry(const CancellationContext& ctx, std::string filePath,
                                     std::string targetUrl, std::string apiKey, Sender send,
                                     const std::string* justRead) const {
  UploadJobOptions options;
  options.justRead = justRead;
  co_await runUploadJob(ctx, std::move(filePath), std::move(targetUrl), std::move(apiKey),
                        std::move(send), std::move(options));
}

namespace {

// The job's steps; runUploadJob adds what happens when one of them throws.
Task<UploadOutcome> runJobSteps(const Uploader& uploader, const CancellationContext& ctx,
                                const std::string& filePath, const std::string& targetUrl,
                                const std::string& apiKey, const Sender& send,
                                const UploadJobOptions& options) {
  using Kind = UploadOutcome::Kind;
  const std::string* justRead = options.justRead;
  Logger& log = logger();
  const Result<bool> empty = options.knownNotEmpty ? Result<bool>(false)
                             : justRead != nullptr
                                 ? Result<bool>(isEmptyContent(filePath, *justRead))
                                 : isEmptyFile(filePath);
  if (!empty.ok()) {
    log.Warn("Failed to check file size, proceeding with upload",
             {{"file", filePath}, {"error", empty.error()}});
  } else if (*empty) {
    log.Debug("Skipping empty file", {{"file", filePath}});
    co_return UploadOutcome{Kind::kSkippedEmpty};
  }

  std::optional<Error> lastError;
  auto delay = UploadInitialDelay.load();
  for (int attempt = 1; attempt <= kUploadAttempts; ++attempt, delay *= 2) {
    if (ctx.Cancelled()) {
      log.Info("Upload cancelled",
               {{"file", filePath}, {"reason", ctx.Err()}, {"status", "cancelled"}});
      co_return UploadOutcome{Kind::kCancelled};
    }
    const Status sent = co_await send(ctx, filePath, targetUrl, apiKey);
    if (sent.ok()) {
      log.Info("Upload finished", {{"file", filePath}, {"status", "uploaded"}});
      co_return UploadOutcome{Kind::kUploaded};
    }
    if (const HTTPError* rejected = sent.error().Find<HTTPError>()) {
      log.Error("Server rejected upload, no retry", {{"file", filePath},
                                                     {"http_status", rejected->StatusCode},
                                                     {"body", RecordedBody(*rejected)},
                                                     {"status", "failed"}});
      if (options.quarantine) uploader.copyToQuarantine(filePath);
      co_return UploadOutcome{Kind::kRejected, rejected->StatusCode, rejected->Body};
    }
    lastError = sent.error();
    log.Warn("Upload attempt failed",
             {{"file", filePath}, {"attempt", attempt}, {"error", *lastError}});
    if (options.onBackoff && !ctx.Cancelled()) options.onBackoff(attempt, delay, *lastError);
    if (co_await SleepUnlessCancelled(ctx, delay)) {
      log.Info("Upload cancelled during backoff",
               {{"file", filePath}, {"reason", ctx.Err()}, {"status", "cancelled"}});
      co_return UploadOutcome{Kind::kCancelled};
    }
  }
  log.Error("Failed to upload file after multiple retries",
            {{"file", filePath}, {"error", *lastError}, {"status", "failed"}});
  if (options.quarantine) uploader.copyToQuarantine(filePath);
  co_return UploadOutcome{Kind::kExhausted, 0, {}, lastError};
}

}  // namespace

// Whatever goes wrong inside the job's steps (an allocation that fails on a
// huge document, a library that throws) ends the job as a failure of its
// own: a record that names the file and a quarantine copy, never a job that
// vanishes without either.
Task<UploadOutcome> Uploader::runUploadJob(const CancellationContext& ctx, std::string filePath,
                                           std::string targetUrl, std::string apiKey, Sender send,
                                           UploadJobOptions options) const {
  std::string what;
  try {
    co_return co_await runJobSteps(*this, ctx, filePath, targetUrl, apiKey, send, options);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  const Error failure("internal error: " + what);
  logger().Error("Upload failed on an internal error",
                 {{"file", filePath}, {"error", failure}, {"status", "failed"}});
  if (options.quarantine) {
    try {
      copyToQuarantine(filePath);
    } catch (const std::exception& e) {
      logger().Error("Failed to copy file to quarantine",
                     {{"file", filePath}, {"error", e.what()}});
    }
  }
  co_return UploadOutcome{UploadOutcome::Kind::kExhausted, 0, {}, failure};
}

Task<void> Uploader::UploadPDF(const CancellationContext& ctx, std::string filePath,
                               std::string targetUrl, std::string apiKey) const {
  Sender send = [this](const CancellationContext& c, const std::string& f, const std::string& u,
                       const std::string& k) { return sendMultipart(c, f, u, k); };
  co_await uploadWithRetry(ctx, std::move(filePath), std::move(targetUrl), std::move(apiKey),
                           std::move(send));
}

void Uploader::StartPDF(boost::asio::any_io_executor executor, WaitGroup& wg,
                        const CancellationContext& ctx, std::string filePath, std::string targetUrl,
                        std::string apiKey) const {
  SpawnJob(std::move(executor), wg,
           UploadPDF(ctx, std::move(filePath), std::move(targetUrl), std::move(apiKey)));
}

}  // namespace tavel
