/*
 * Decides for one URL whether its request goes direct or through a proxy. FromEnvironment copies
 * the settings into strings, so later changes to the environment have no effect. ProxyFor picks
 * the proxy by scheme, then lets loopback hosts and the no-proxy list overrule it, and checks the
 * proxy value last: a malformed value fails only requests that would really use it. Hosts and list
 * entries are lower-cased before they are compared.
 */
#include "upload/proxy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace tavel {

namespace {

namespace ip = boost::asio::ip;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A variable set to the empty string counts as unset, so the lower-case name still gets its turn.
std::string FirstSet(const ProxyConfig::Getenv& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::optional<ip::address> ParseIp(std::string_view text) {
  boost::system::error_code ec;
  const ip::address addr = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

// "host:port" or "[v6]:port" split; nullopt when there is no port part.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos || close + 1 >= entry.size() || entry[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{std::string(entry.substr(1, close - 1)), std::string(entry.substr(close + 2))};
  }
  const std::size_t colon = entry.rfind(':');
  // More than one colon means a bare IPv6 address such as "fd12::1", which must stay whole rather
  // than lose its last group as a port.
  if (colon == std::string_view::npos || entry.find(':') != colon) return std::nullopt;
  return std::pair{std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))};
}

bool InNetwork(const ip::address& addr, std::string_view cidr) {
  boost::system::error_code ec;
  // The host's address family decides how the range is parsed, so an IPv4 host against "fd00::/8"
  // ends in a parse error and counts as no match.
  if (addr.is_v4()) {
    const ip::network_v4 net = ip::make_network_v4(std::string(cidr), ec);
    if (ec) return false;
    return (addr.to_v4().to_uint() & net.netmask().to_uint()) ==
           (net.network().to_uint() & net.netmask().to_uint());
  }
  const ip::network_v6 net = ip::make_network_v6(std::string(cidr), ec);
  if (ec) return false;
  // Gives the address the range's prefix length; canonical() then clears the host bits, so fd12::1
  // with /8 becomes fd00::/8 and equals the range.
  const ip::network_v6 mine(addr.to_v6(), net.prefix_length());
  return mine.canonical() == net.canonical();
}

bool IsCidr(std::string_view entry) {
  if (entry.find('/') == std::string_view::npos) return false;
  boost::system::error_code ec;
  (void)ip::make_network_v4(std::string(entry), ec);
  if (!ec) return true;
  ec.clear();
  (void)ip::make_network_v6(std::string(entry), ec);
  return !ec;
}

// True when `host` (lower case, no brackets) on `port` is listed in `noProxy`.
bool Excluded(std::string_view noProxy, const std::string& host, const std::string& port) {
  // Empty for a host name. Names are not resolved here, so address and range entries match only
  // URLs that spell out an IP address.
  const std::optional<ip::address> hostIp = ParseIp(host);
  std::size_t start = 0;
  // After a trailing comma start equals the size; that pass reads one empty entry, and comma + 1
  // then ends the loop.
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    const std::string entry = Lower(Trim(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (IsCidr(entry)) {
      if (hostIp && InNetwork(*hostIp, entry)) return true;
      continue;
    }
    std::string entryHost = entry;
    std::string entryPort;
    if (auto split = SplitHostPort(entry)) {
      if (split->first.empty()) continue;  // ":80" names no host
      entryHost = split->first;
      entryPort = split->second;
    }
    const bool portMatches = entryPort.empty() || entryPort == port;
    if (const std::optional<ip::address> entryIp = ParseIp(entryHost)) {
      if (hostIp && *hostIp == *entryIp && portMatches) return true;
      continue;
    }
    bool matchHost = true;
    // Drops just the star: "*.api.example" becomes ".api.example" and falls under the
    // subdomains-only rule below.
    if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
    if (entryHost.starts_with(".")) {
      matchHost = false;
    } else {
      entryHost = "." + entryHost;  // insert(0, ".") draws a false -Wrestrict from g++ 12 at -O3
    }
    // The leading dot keeps the match on a label boundary: "eu.api.example" ends with
    // ".api.example", "otherapi.example" does not.
    const bool suffix = host.size() > entryHost.size() && host.ends_with(entryHost);
    const bool same = matchHost && host == std::string_view(entryHost).substr(1);
    if ((suffix || same) && portMatches) return true;
  }
  return false;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment(const Getenv& getenv) {
  ProxyConfig c;
  c.http_proxy_ = FirstSet(getenv, "HTTP_PROXY", "http_proxy");
  c.https_proxy_ = FirstSet(getenv, "HTTPS_PROXY", "https_proxy");
  c.no_proxy_ = FirstSet(getenv, "NO_PROXY", "no_proxy");
  return c;
}

ProxyConfig ProxyConfig::FromEnvironment() {
  return FromEnvironment([](const char* name) { return std::getenv(name); });
}

Result<std::string> ProxyConfig::ProxyFor(std::string_view url) const {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("parse \"" + std::string(url) + "\": " + parsed.error().message());
  const std::string scheme = Lower(parsed->scheme());
  const std::string& proxy = scheme == "https" ? https_proxy_ : http_proxy_;
  if (proxy.empty()) return std::string();

  std::string host = Lower(parsed->encoded_host());
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    // The encoded host keeps its brackets, which ParseIp cannot read; the address's own text has
    // none.
    host = parsed->host_ipv6_address().to_string();
  }
  std::string port(parsed->port());
  // Fills in the default port so that an entry like "api.example:80" also matches an http URL that
  // names no port.
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (host == "localhost") return std::string();
  if (const auto addr = ParseIp(host); addr && addr->is_loopback()) return std::string();
  if (Excluded(no_proxy_, host, port)) return std::string();

  auto proxyUrl = boost::urls::parse_uri(proxy);
  if (proxyUrl && !proxyUrl->scheme().empty() && proxyUrl->has_authority() &&
      !proxyUrl->encoded_host().empty()) {
    return proxy;
  }
  // A bare "host:port" is meant as an http proxy.
  const std::string withScheme = "http://" + proxy;
  if (auto retry = boost::urls::parse_uri(withScheme); retry && !retry->encoded_host().empty()) {
    return withScheme;
  }
  return Error("invalid proxy address \"" + proxy + "\"");
}

}  // namespace tavel
