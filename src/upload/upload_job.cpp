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
#include <boost/asio/this_coro.hpp>
#include <cerrno>

#include "support/files.h"
#include "support/guarded_files.h"
#include "support/logger.h"
#include "support/unicode.h"
#include "upload/http_error.h"
#include "upload/uploader.h"

namespace tavel {

std::atomic<std::chrono::milliseconds> UploadInitialDelay{std::chrono::seconds(1)};

namespace {

constexpr int kAttempts = 5;

// Quarantine names carry a counter only when the plain name is taken; past
// this many, something else is wrong and the copy fails with EEXIST.
constexpr int kMaxNameCounter = 1000;

// The extension: from the last "." of the last path element, dot included.
std::string_view Extension(std::string_view base) {
  const std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

bool isJSONName(const std::string& path) {
  return unicode::SimpleLower(Extension(BaseName(path))) == ".json";
}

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

void Uploader::copyToQuarantine(const std::string& filePath) const {
  Logger& log = logger();
  if (quarantineDir_.empty()) {
    log.Info("Quarantine disabled, keeping failed file in original directory",
             {{"file", filePath}, {"status", "failed_not_quarantined"}});
    return;
  }
  if (Status s = EnsureDir(quarantineDir_); !s.ok()) {
    log.Error("Failed to create quarantine directory",
              {{"dir", quarantineDir_}, {"error", s.error()}});
    return;
  }
  const std::string base = BaseName(filePath);
  const std::time_t now = std::time(nullptr);
  // Created exclusively: two failed files with the same name in the same
  // second must both survive, so a taken name moves on to the next counter.
  for (int counter = 0;; ++counter) {
    const std::string dest =
        CleanPath(quarantineDir_ + "/" + quarantineFileName(base, now, counter));
    const Status s = CopyFile(filePath, dest, CopyMode::kExclusive);
    if (s.ok()) {
      log.Info("Copied failed file to quarantine",
               {{"file", filePath}, {"dest", dest}, {"status", "failed_quarantined_copy"}});
      return;
    }
    if (s.error().sys_errno() != EEXIST || counter == kMaxNameCounter) {
      log.Error("Failed to copy file to quarantine",
                {{"file", filePath}, {"dest", dest}, {"error", s.error()}});
      return;
    }
  }
}

Task<void> Uploader::uploadWithRetry(const CancellationContext& ctx, std::string filePath,
                                     std::string targetUrl, std::string apiKey, Sender send,
                                     const std::string* justRead) const {
  Logger& log = logger();
  const Result<bool> empty = justRead != nullptr ? Result<bool>(isEmptyContent(filePath, *justRead))
                                                 : isEmptyFile(filePath);
  if (!empty.ok()) {
    log.Warn("Failed to check file size, proceeding with upload",
             {{"file", filePath}, {"error", empty.error()}});
  } else if (*empty) {
    log.Debug("Skipping empty file", {{"file", filePath}});
    co_return;
  }

  std::optional<Error> lastError;
  auto delay = UploadInitialDelay.load();
  for (int attempt = 1; attempt <= kAttempts; ++attempt, delay *= 2) {
    if (ctx.Cancelled()) {
      log.Info("Upload cancelled",
               {{"file", filePath}, {"reason", ctx.Err()}, {"status", "cancelled"}});
      co_return;
    }
    const Status sent = co_await send(ctx, filePath, targetUrl, apiKey);
    if (sent.ok()) {
      log.Info("Upload finished", {{"file", filePath}, {"status", "uploaded"}});
      co_return;
    }
    if (const HTTPError* rejected = sent.error().Find<HTTPError>()) {
      log.Error("Server rejected upload, no retry", {{"file", filePath},
                                                     {"http_status", rejected->StatusCode},
                                                     {"body", rejected->Body},
                                                     {"status", "failed"}});
      copyToQuarantine(filePath);
      co_return;
    }
    lastError = sent.error();
    log.Warn("Upload attempt failed",
             {{"file", filePath}, {"attempt", attempt}, {"error", *lastError}});
    if (co_await SleepUnlessCancelled(ctx, delay)) {
      log.Info("Upload cancelled during backoff",
               {{"file", filePath}, {"reason", ctx.Err()}, {"status", "cancelled"}});
      co_return;
    }
  }
  log.Error("Failed to upload file after multiple retries",
            {{"file", filePath}, {"error", *lastError}, {"status", "failed"}});
  copyToQuarantine(filePath);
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
