// The JSON sender and its job; apart from the rest of the transport so that
// only programs that send alarm records link the incident mapping.
#include "mapping/incident_record.h"
#include "support/guarded_files.h"
#include "upload/uploader.h"

namespace tavel {

Task<Status> Uploader::sendJSONBody(const CancellationContext& ctx, std::string filePath,
                                    std::string targetUrl, std::string apiKey) const {
  // The mapping reads the file by its path; a link placed there is refused
  // here first, so the daemon (root) never maps a file the owner of the
  // directory could not read.
  if (Result<struct stat> st = StatNoFollow(filePath); !st.ok() && !st.error().IsNotFound()) {
    co_return st.error();
  }
  Result<std::string> body = buildJSONBody(filePath);
  if (!body.ok()) co_return body.error();
  co_return co_await sendRequest(ctx, std::move(targetUrl),
                                 std::make_shared<const std::string>(std::move(*body)),
                                 "application/json", std::move(apiKey));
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
