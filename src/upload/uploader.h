#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/cancellation.h"
#include "support/result.h"
#include "support/wait_group.h"
#include "upload/job_runner.h"
#include "upload/proxy.h"
#include "upload/transport.h"

namespace tavel {

// Attempts of an upload job before it gives up.
inline constexpr int kUploadAttempts = 5;

// The first back-off wait of an upload job (1 s); later waits double it.
// Tests shorten it before starting jobs.
extern std::atomic<std::chrono::milliseconds> UploadInitialDelay;

// One attempt of an upload job: sends the file and reports success, an error
// carrying an HTTPError (the server said no: not retried), or any other
// error (retried).
using Sender =
    std::function<Task<Status>(const CancellationContext& ctx, const std::string& filePath,
                               const std::string& targetUrl, const std::string& apiKey)>;

// How one upload job ended, for callers that report it themselves (the
// daemon tells it by log records only).
struct UploadOutcome {
  enum class Kind { kSkippedEmpty, kUploaded, kRejected, kExhausted, kCancelled };
  Kind kind = Kind::kExhausted;
  std::int64_t httpStatus = 0;  // kRejected: the answer's status
  std::string body = {};        // kRejected: the answer's body
  // kExhausted: the last attempt's error, or the internal error ("internal
  // error: std::bad_alloc") that ended the job early.
  std::optional<Error> error = {};
};

// What a job does besides its attempts. The daemon's jobs quarantine what
// fails; a job run for a person at a terminal leaves the file where it is
// and may show each back-off wait as it begins.
struct UploadJobOptions {
  bool quarantine = true;
  std::function<void(int attempt, std::chrono::milliseconds wait, const Error& error)> onBackoff;
  // The file's content as the content check read it a moment before the
  // job was started; the empty-file test then looks at it instead of
  // reading the file again. It must stay valid until the first attempt.
  const std::string* justRead = nullptr;
  // The content check found the file not empty when the job was started
  // for it; the job does not test it again.
  bool knownNotEmpty = false;
};

// The HTTP client shared by all upload jobs, plus the quarantine directory.
// Made once by NewUploader and only read afterwards, so any number of jobs
// on any threads use it at once. It owns the transport thread (one thread in
// all, whatever the number of jobs); it must outlive every job started
// with it, and every job must have ended (WaitGroup) before it is destroyed.
//
// Jobs are coroutines (see job_runner.h). The daemon starts them with
// StartJSON / StartPDF; tests may run one to its end with RunBlocking.
// The CancellationContext passed in must outlive the job.
class Uploader {
 public:
  // `requestLimit` bounds each request with its redirects and body (30 s in
  // the daemon; tests shorten it).
  Uploader(std::string quarantineDir, ProxyConfig proxies,
           std::chrono::milliseconds requestLimit = std::chrono::seconds(30),
           TransportLimits transportLimits = {});
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Start the upload job of one file as its own task on `executor`,
  // counted in `wg`. `targetUrl` is api_url and the endpoint's path.
  void StartJSON(boost::asio::any_io_executor executor, WaitGroup& wg,
                 const CancellationContext& ctx, std::string filePath, std::string targetUrl,
                 std::string apiKey) const;
  void StartPDF(boost::asio::any_io_executor executor, WaitGroup& wg,
                const CancellationContext& ctx, std::string filePath, std::string targetUrl,
                std::string apiKey) const;

  // The jobs themselves: uploadWithRetry with sendJSONBody or sendMultipart.
  Task<void> UploadJSON(const CancellationContext& ctx, std::string filePath, std::string targetUrl,
                        std::string apiKey) const;
  Task<void> UploadPDF(const CancellationContext& ctx, std::string filePath, std::string targetUrl,
                       std::string apiKey) const;

  // The upload job; its outcome is told by log records only. See
  // upload_job.cpp for the attempts, waits and cancellation points.
  // `justRead`: as in UploadJobOptions.
  Task<void> uploadWithRetry(const CancellationContext& ctx, std::string filePath,
                             std::string targetUrl, std::string apiKey, Sender send,
                             const std::string* justRead = nullptr) const;

  // The same job, writing the same records, with `options` and an outcome.
  Task<UploadOutcome> runUploadJob(const CancellationContext& ctx, std::string filePath,
                                   std::string targetUrl, std::string apiKey, Sender send,
                                   UploadJobOptions options) const;

  // Copies a failed file into the quarantine directory under a name of its
  // own; never fails, tells what happened by a log record.
  void copyToQuarantine(const std::string& filePath) const;

  // The senders: build the body from the file as it is now, then
  // sendRequest. A body that cannot be built is returned as is, unsent.
  Task<Status> sendJSONBody(const CancellationContext& ctx, std::string filePath,
                            std::string targetUrl, std::string apiKey) const;
  // sendJSONBody for content that was read just before: the body is built
  // from `content` instead of the file.
  Task<Status> sendJSONContent(const CancellationContext& ctx, std::string filePath,
                               std::string content, std::string targetUrl,
                               std::string apiKey) const;
  Task<Status> sendMultipart(const CancellationContext& ctx, std::string filePath,
                             std::string targetUrl, std::string apiKey) const;

  // One authenticated PUT of `body`, redirects followed, under one 30-second
  // limit. Success for a final 2xx answer (logged), an HTTPError for any
  // other answer, else the error that kept an answer from arriving,
  // `Put "<url>": <cause>`.
  Task<Status> sendRequest(const CancellationContext& ctx, std::string targetUrl,
                           std::shared_ptr<const std::string> body, std::string contentType,
                           std::string apiKey) const;
  // sendRequest, with the final 2xx status on success.
  Task<Result<long>> putForStatus(const CancellationContext& ctx, std::string targetUrl,
                                  std::shared_ptr<const std::string> body, std::string contentType,
                                  std::string apiKey) const;

  const std::string& quarantineDir() const { return quarantineDir_; }

  // Whether the HTTP client could start (see Transport::status); an
  // Uploader whose client could not fails every request.
  const Status& status() const { return client_->status(); }

 private:
  // A whole copy of the file in the quarantine directory under a name that
  // starts with kQuarantinePartialPrefix; nothing is left on failure.
  Result<std::string> copyUnderPartialName(const std::string& filePath) const;
  // A new file in the quarantine directory holding `content`, flushed,
  // under a name that starts with kQuarantinePartialPrefix.
  Result<std::string> writeUnderPartialName(std::string_view content) const;

  std::string quarantineDir_;
  ProxyConfig proxies_;
  std::chrono::milliseconds requestLimit_;
  std::unique_ptr<Transport> client_;
};

// An Uploader with a fresh HTTP client (proxies from the environment) and
// the given quarantine directory ("" disables quarantine).
std::unique_ptr<Uploader> NewUploader(std::string quarantineDir);

// Whether an upload job skips the file: 0 bytes, or a ".json" file (any
// letter case) whose content is only white space, "\"\"", "[]", "{}" or
// "null" within optional white space. A symbolic link is refused (error).
Result<bool> isEmptyFile(const std::string& path);
// The same test for content already read from the file at `path`.
bool isEmptyContent(const std::string& path, std::string_view content);

// "<stem>_YYYYMMDD-HHMMSS<ext>" for the local time `now`; with a counter n
// > 0, "<stem>_YYYYMMDD-HHMMSS-<n><ext>".
std::string quarantineFileName(const std::string& baseName, std::time_t now, int counter = 0);

// The base name a quarantine copy was made from: quarantineFileName read
// backwards ("alarm_20240305-140709-2.json" gives "alarm.json"). Nothing
// for a name without the 15-character stamp in its place.
std::optional<std::string> quarantinedFrom(std::string_view copyName);

// A copy whose name had to be shortened keeps the file's whole name in a
// companion file beside it: the copy's name followed by this, holding the
// name and a line feed.
inline constexpr std::string_view kOriginalNameSuffix = ".original-name";

// The name of a quarantine copy in a directory whose names hold at most
// `nameMax` bytes: quarantineFileName when it fits; otherwise the stem is
// cut (never inside a UTF-8 sequence) so that the name and its companion's
// both fit, and `shortened` says that the companion must carry the name.
struct QuarantineName {
  std::string name;
  bool shortened = false;
};
QuarantineName fittedQuarantineName(const std::string& baseName, std::time_t now, int counter,
                                    std::size_t nameMax);

// The base name that the copy `copyName` in `dir` was made from: its
// companion's name when it has one that a shortening could have come from,
// else quarantinedFrom.
std::optional<std::string> quarantinedName(const std::string& dir, std::string_view copyName);

// Copies in the making carry names that start with this, so that no one
// who lists the quarantine takes them for copies.
inline constexpr std::string_view kQuarantinePartialPrefix = ".partial-";

}  // namespace tavel
