/*
 * Times a single connection made with a curl handle of its own, which is set up, run once and
 * freed on return. Trouble with the proxy, the setup or the connection comes back as an Error.
 */
#include "upload/connection_check.h"

#include <curl/curl.h>

#include <memory>

namespace tavel {

Result<std::chrono::milliseconds> CheckConnection(const std::string& apiUrl,
                                                  const ProxyConfig& proxies,
                                                  std::chrono::milliseconds limit) {
  Result<std::string> proxy = proxies.ProxyFor(apiUrl);
  if (!proxy.ok()) return proxy.error();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return Error("connection test: cannot start the HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {};
  const long limitMs = static_cast<long>(limit.count());
  bool ok = true;
  // After the first failure `ok` stays false and later options are skipped. `value` keeps its
  // type, which matters because curl_easy_setopt is variadic: number options must arrive as long,
  // hence 1L.
  auto set = [&](CURLoption opt, auto value) {
    ok = ok && curl_easy_setopt(easy.get(), opt, value) == CURLE_OK;
  };
  set(CURLOPT_URL, apiUrl.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Connect (and shake hands) only: no request goes out.
  set(CURLOPT_CONNECT_ONLY, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, limitMs);
  set(CURLOPT_CONNECTTIMEOUT_MS, limitMs);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY, proxy->c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_ERRORBUFFER, errbuf);
  if (!ok) return Error("connection test: cannot set up the HTTP client");
  const auto start = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(easy.get());
  // The cast drops fractions, so 1.9 ms is reported as 1 ms.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // curl does not fill the buffer for every failure; the code's general text then stands in.
  if (rc != CURLE_OK) return Error(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  return took;
}

}  // namespace tavel
