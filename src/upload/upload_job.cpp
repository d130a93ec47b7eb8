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
#include <exception>
#include <functional>

#include "support/files.h"
#include "support/guarded_files.h"
#include "support/logger.h"
#include "upload/http_error.h"
#include "upload/uploader.h"

namespace tavel {

std::atomic<std::chrono::milliseconds> UploadInitialDelay{std::chrono::seconds(1)};

Error NothingToSendError(const std::string& path) {
  return Error(path + ": content unchanged", std::make_shared<const NothingToSend>());
}

Task<void> Uploader::uploadWithRetry(const CancellationContext& ctx, std::string filePath,
                                     std::string targetUrl, std::string apiKey, Sender send) const {
  UploadJobOptions options;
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
  Logger& log = logger();
  const Result<bool> empty = options.empty ? Result<bool>(*options.empty) : isEmptyFile(filePath);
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
    if (sent.error().Find<NothingToSend>() != nullptr) {
      log.Info("Upload skipped: content unchanged", {{"file", filePath}});
      co_return UploadOutcome{Kind::kUnchanged};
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
