#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tavel {

// Which proxy, if any, a request goes through: read once from the
// environment ("HTTPS_PROXY"/"https_proxy" for https URLs,
// "HTTP_PROXY"/"http_proxy" for http, "NO_PROXY"/"no_proxy" for hosts
// reached directly; the upper-case name wins when both are set) and then
// only read, so any thread may ask. "localhost" and loopback addresses are
// always reached directly. NO_PROXY entries: "*", host names (which also
// match their subdomains; a leading "." or "*." matches subdomains only),
// IP addresses and CIDR ranges, each optionally with ":port".
class ProxyConfig {
 public:
  using Getenv = std::function<const char*(const char*)>;

  // From the process environment, or from `getenv` in tests.
  static ProxyConfig FromEnvironment(const Getenv& getenv);
  static ProxyConfig FromEnvironment();

  // The proxy URL for a request to `url` ("http://proxy:3128"; a value
  // without a scheme is taken as http), or "" to go directly. Fails for a
  // proxy value that is not a URL.
  Result<std::string> ProxyFor(std::string_view url) const;

 private:
  std::string http_proxy_;
  std::string https_proxy_;
  std::string no_proxy_;
};

}  // namespace tavel
