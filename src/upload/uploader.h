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
#include "upload/empty_file.h"
#include "upload/job_runner.h"
#include "upload/proxy.h"
#include "upload/quarantine.h"
#include "upload/size_limits.h"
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

// The detail of an attempt's error that ends the job at once, sending
// nothing and quarantining nothing: the daemon's sender found, once a file
// that could not be read when it was taken on could be, that it holds the
// content already taken on for its path.
class NothingToSend : public ErrorDetail {};
// "<path>: content unchanged", carrying NothingToSend.
Error NothingToSendError(const std::string& path);

// How one upload job ended, for callers that report it themselves (the
// daemon tells it by log records only).
struct UploadOutcome {
  // kUnchanged: an attempt found that the file holds content already taken
  // on (NothingToSend); nothing was sent. kTooLarge: larger than any alarm
  // can be; nothing was sent.
  enum class Kind {
    kSkippedEmpty,
    kUploaded,
    kRejected,
    kExhausted,
    kCancelled,
    kUnchanged,
    kTooLarge
  };
  Kind kind = Kind::kExhausted;
  std::int64_t httpStatus = 0;  // kRejected: the answer's status
  std::string body = {};        // kRejected: the answer's body
  // kExhausted: the last attempt's error, or the internal error ("internal
  // error: std::bad_alloc") that ended the job early. kTooLarge: the error
  // carrying FileTooLarge.
  std::optional<Error> error = {};
};

// What a job does besides its attempts. The daemon's jobs quarantine what
// fails; a job run for a person at a terminal leaves the file where it is
// and may show each back-off wait as it begins.
struct UploadJobOptions {
  bool quarantine = true;
  std::function<void(int attempt, std::chrono::milliseconds wait, const Error& error)> onBackoff;
  // Whether the file counts as empty, when the caller knows it already
  // (the content check read it a moment before the job was started); unset,
  // the job tests the file itself.
  std::optional<bool> empty = {};
  // The file's size, when the caller knows it already; unset, the job
  // looks. A file larger than any alarm can be (size_limits.h) is never
  // sent: one ERROR record with its size, a quarantine copy, no attempt.
  std::optional<std::int64_t> size = {};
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
  Task<void> uploadWithRetry(const CancellationContext& ctx, std::string filePath,
                             std::string targetUrl, std::string apiKey, Sender send) const;

  // The same job, writing the same records, with `options` and an outcome.
  Task<UploadOutcome> runUploadJob(const CancellationContext& ctx, std::string filePath,
                                   std::string targetUrl, std::string apiKey, Sender send,
                                   UploadJobOptions options) const;

  // Copies a failed file into the quarantine directory under a name of its
  // own; never fails, tells what happened by a log record (quarantine.h).
  void copyToQuarantine(const std::string& filePath,
                        QuarantineRoom room = QuarantineRoom::kAsAvailable) const {
    CopyToQuarantine(quarantineDir_, filePath, room);
  }

  // The senders: build the body from the file as it is now, then
  // sendRequest. A body that cannot be built is returned as is, unsent.
  Task<Status> sendJSONBody(const CancellationContext& ctx, std::string filePath,
                            std::string targetUrl, std::string apiKey) const;
  // sendJSONBody for content that was read just before: the body is built
  // from `content` instead of the file.
  Task<Status> sendJSONContent(const CancellationContext& ctx, std::string filePath,
                               std::string content, std::string targetUrl,
                               std::string apiKey) const;
  // sendJSONContent for content whose body jsonRequestBody has built
  // already: the body is sent as it is.
  Task<Status> sendJSONPrepared(const CancellationContext& ctx, std::string body,
                                std::string targetUrl, std::string apiKey) const;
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
  // The same for any body, one read from a file while it is sent included.
  Task<Result<long>> putBodyForStatus(const CancellationContext& ctx, std::string targetUrl,
                                      RequestBody body, std::string contentType,
                                      std::string apiKey) const;

  const std::string& quarantineDir() const { return quarantineDir_; }

  // Whether the HTTP client could start (see Transport::status); an
  // Uploader whose client could not fails every request.
  const Status& status() const { return client_->status(); }

 private:
  std::string quarantineDir_;
  ProxyConfig proxies_;
  std::chrono::milliseconds requestLimit_;
  std::unique_ptr<Transport> client_;
};

// An Uploader with a fresh HTTP client (proxies from the environment) and
// the given quarantine directory ("" disables quarantine).
std::unique_ptr<Uploader> NewUploader(std::string quarantineDir);

}  // namespace tavel
