// The JSON sender and its job: where the upload meets the incident mapping.
#include "mapping/incident_record.h"
#include "support/files.h"
#include "support/guarded_files.h"
#include "upload/json_body.h"
#include "upload/size_limits.h"
#include "upload/uploader.h"

namespace tavel {

Task<Status> Uploader::sendJSONBody(const CancellationContext& ctx, std::string filePath,
                                    std::string targetUrl, std::string apiKey) const {
  // Read here rather than by buildJSONBody so that the last element of the
  // path is never followed as a link: the daemon (root) must not map a file
  // the owner of the watched directory could not read. A file that has
  // grown past any alarm's size since the job began is not read at all.
  Result<std::string> bytes = ReadWithinLimit(filePath);
  if (!bytes.ok()) co_return bytes.error();
  co_return co_await sendJSONContent(ctx, std::move(filePath), std::move(*bytes),
                                     std::move(targetUrl), std::move(apiKey));
}

Result<std::string> jsonRequestBody(std::string_view content, const std::string& filePath) {
  return buildJSONBodyFromBytes(content, BaseName(filePath));
}

Task<Status> Uploader::sendJSONContent(const CancellationContext& ctx, std::string filePath,
                                       std::string content, std::string targetUrl,
                                       std::string apiKey) const {
  Result<std::string> body = buildJSONBodyFromBytes(content, BaseName(filePath));
  // The document is not needed beside its body while the request is under way.
  std::string().swap(content);
  if (!body.ok()) co_return body.error();
  co_return co_await sendRequest(ctx, std::move(targetUrl),
                                 std::make_shared<const std::string>(std::move(*body)),
                                 "application/json", std::move(apiKey));
}

Task<Status> Uploader::sendJSONPrepared(const CancellationContext& ctx, std::string body,
                                        std::string targetUrl, std::string apiKey) const {
  // Not a coroutine of its own: the request's frame takes the arguments.
  return sendRequest(ctx, std::move(targetUrl),
                     std::make_shared<const std::string>(std::move(body)), "application/json",
                     std::move(apiKey));
}

Task<void> Uploader::UploadJSON(const CancellationContext& ctx, std::string filePath,
                                std::string targetUrl, std::string apiKey) const {
  Sender send = [this](const CancellationContext& c, const std::string& f, const std::string& u,
                       const std::string& k) { return sendJSONBody(c, f, u, k); };
  co_await uploadWithRetry(ctx, std::move(filePath), std::move(targetUrl), std::move(apiKey),
                           std::move(send));
}

void Uploader::StartJSON(boost::asio::any_io_executor executor, WaitGroup& wg,
                         const CancellationContext& ctx, std::string filePath,
                         std::string targetUrl, std::string apiKey) const {
  SpawnJob(std::move(executor), wg,
           UploadJSON(ctx, std::move(filePath), std::move(targetUrl), std::move(apiKey)));
}

}  // namespace tavel
