// The request transport: one authenticated PUT and the redirect chain
// behind it.
//
// Redirects are walked here, one transfer per hop, rather than by curl: the
// rules differ from curl's own in every respect that matters. 301, 302 and
// 303 turn the request into a GET without a body; 307 and 308 repeat it
// with the same in-memory body and so the same Content-Length; any other
// 3xx, or one without a Location, is a final answer. A chain holds at most
// ten requests. The headers of the first request travel along, except that
// the bearer token goes only to the first request's host or one of its
// subdomains, and never to a plain http URL once the chain has used https:
// a redirect must not move the token into the clear or to a stranger.
//
// Time: one deadline, 30 s after the start, covers every hop including the
// reading of the final body; each hop gets what is left of it as curl's
// own limit. Time a hop spends waiting for a free connection does not
// count: the deadline moves on by as much. A hop that fails after the final status and headers
// arrived still counts as an answer (2xx: sent; otherwise rejected with the body as far as it
// came), as a client that reads the body after the headers would see it. Of a rejection's body
// the transport keeps at most kMaxErrorBody and reads no further. Cancellation aborts the
// hop in flight (Transport) and is reported with the context's cause.
#include <boost/url/parse.hpp>
#include <cctype>

#include "support/logger.h"
#include "support/secret_mask.h"
#include "upload/http_error.h"
#include "upload/multipart.h"
#include "upload/uploader.h"

namespace tavel {

namespace {

constexpr int kMaxRequestsPerChain = 10;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error PutError(const std::string& url, Error cause) {
  return Error::Wrap("Put \"" + url + "\"", std::move(cause));
}

Error TimeoutCause() {
  return Error("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

// Header values may hold visible characters, blanks and tabs; a CR or LF
// in a key would let it add header lines of its own.
bool ValidHeaderValue(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

struct UrlParts {
  std::string scheme;
  std::string host;  // lower case; an IPv6 address without brackets
};

std::optional<UrlParts> Parts(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::nullopt;
  UrlParts p{Lower(parsed->scheme()), Lower(parsed->encoded_host())};
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    p.host = parsed->host_ipv6_address().to_string();
  }
  return p;
}

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (sub.find(':') != std::string_view::npos) return false;  // an IPv6 address
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// The rejection of an answer, its body without the key: a server may echo
// the request's headers, and the body goes on to the records and to a
// person's screen. A body that reading cut short may end in the start of
// the key; that goes too. The lengths follow the masked text.
Error Rejection(long status, std::string body, std::int64_t bodyLength, const std::string& apiKey) {
  const bool whole = bodyLength == static_cast<std::int64_t>(body.size());
  const auto before = static_cast<std::int64_t>(body.size());
  body = MaskSecret(std::move(body), apiKey, !whole);
  const auto after = static_cast<std::int64_t>(body.size());
  if (whole) {
    bodyLength = after;
  } else if (bodyLength >= 0) {
    bodyLength += after - before;
  }
  return NewHTTPError(status, std::move(body), bodyLength);
}

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Uploader::Uploader(std::string quarantineDir, ProxyConfig proxies,
                   std::chrono::milliseconds requestLimit, TransportLimits transportLimits)
    : quarantineDir_(std::move(quarantineDir)),
      proxies_(std::move(proxies)),
      requestLimit_(requestLimit),
      client_(std::make_unique<Transport>(transportLimits)) {}

std::unique_ptr<Uploader> NewUploader(std::string quarantineDir) {
  return std::make_unique<Uploader>(std::move(quarantineDir), ProxyConfig::FromEnvironment());
}

Task<Status> Uploader::sendMultipart(const CancellationContext& ctx, std::string filePath,
                                     std::string targetUrl, std::string apiKey) const {
  Result<MultipartBody> body = buildMultipartBody(filePath);
  if (!body.ok()) co_return body.error();
  auto bytes = std::make_shared<const std::string>(std::move(body->body));
  co_return co_await sendRequest(ctx, std::move(targetUrl), std::move(bytes),
                                 std::move(body->contentType), std::move(apiKey));
}

Task<Status> Uploader::sendRequest(const CancellationContext& ctx, std::string targetUrl,
                                   std::shared_ptr<const std::string> body, std::string contentType,
                                   std::string apiKey) const {
  Result<long> status = co_await putForStatus(ctx, std::move(targetUrl), std::move(body),
                                              std::move(contentType), std::move(apiKey));
  if (!status.ok()) co_return std::move(status).error();
  co_return OkStatus();
}

Task<Result<long>> Uploader::putForStatus(const CancellationContext& ctx, std::string targetUrl,
                                          std::shared_ptr<const std::string> body,
                                          std::string contentType, std::string apiKey) const {
  auto parsed = boost::urls::parse_uri_reference(targetUrl);
  if (!parsed) co_return Error("parse \"" + targetUrl + "\": " + parsed.error().message());
  const std::optional<UrlParts> first = Parts(targetUrl);
  if (first->scheme != "http" && first->scheme != "https") {
    co_return PutError(targetUrl, Error("unsupported protocol scheme \"" + first->scheme + "\""));
  }
  if (first->host.empty()) co_return PutError(targetUrl, Error("no Host in request URL"));
  if (!ValidHeaderValue(apiKey)) {
    co_return PutError(targetUrl, Error("invalid header field value for \"Authorization\": the "
                                        "api key holds a control character"));
  }
  if (!ValidHeaderValue(contentType)) {
    co_return PutError(targetUrl, Error("invalid header field value for \"Content-Type\""));
  }
  const std::string contentTypeHeader = "Content-Type: " + contentType;
  const std::string authorizationHeader = "Authorization: Bearer " + apiKey;

  auto deadline = std::chrono::steady_clock::now() + requestLimit_;
  std::string url = targetUrl;
  bool put = true;
  bool chainUsedHttps = false;
  for (int requests = 0;;) {
    if (ctx.Cancelled()) co_return PutError(url, ctx.Cause());
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return PutError(url, TimeoutCause());
    const std::optional<UrlParts> hop = Parts(url);
    if (!hop || (hop->scheme != "http" && hop->scheme != "https")) {
      co_return PutError(url, Error("unsupported protocol scheme \"" +
                                    (hop ? hop->scheme : std::string()) + "\""));
    }
    Result<std::string> proxy = proxies_.ProxyFor(url);
    if (!proxy.ok()) co_return PutError(url, proxy.error());

    HopRequest request;
    request.url = url;
    request.put = put;
    if (put) request.body = body;
    request.headers.push_back(contentTypeHeader);
    const bool tokenStaysPrivate = !(hop->scheme == "http" && chainUsedHttps);
    if (IsDomainOrSubdomain(hop->host, first->host) && tokenStaysPrivate) {
      request.headers.push_back(authorizationHeader);
    }
    request.proxy = std::move(*proxy);
    request.deadline = deadline;
    chainUsedHttps = chainUsedHttps || hop->scheme == "https";
    ++requests;

    HopResult answer = co_await client_->Perform(std::move(request), ctx);
    deadline += answer.queued;
    if (!answer.headersDone) {
      if (answer.aborted || ctx.Cancelled()) co_return PutError(url, ctx.Cause());
      if (answer.timedOut) co_return PutError(url, TimeoutCause());
      co_return PutError(url, Error(answer.errorText));
    }
    if (IsFollowedRedirect(answer.status) && !answer.redirectUrl.empty()) {
      if (requests >= kMaxRequestsPerChain) {
        co_return PutError(answer.redirectUrl, Error("stopped after 10 redirects"));
      }
      if (answer.status != 307 && answer.status != 308) put = false;
      url = std::move(answer.redirectUrl);
      continue;
    }
    if (answer.status >= 200 && answer.status <= 299) {
      logger().Info("File sent successfully", {{"url", targetUrl}, {"http_status", answer.status}});
      co_return answer.status;
    }
    co_return Rejection(answer.status, std::move(answer.body), answer.bodyLength, apiKey);
  }
}

}  // namespace tavel
