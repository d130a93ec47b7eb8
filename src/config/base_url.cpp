#include <boost/url/error_types.hpp>
#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <string>

#include "config/validate.h"
#include "support/unicode.h"

namespace tavel {

namespace {

// The parser's own messages ("leftover", "mismatch") say little to a person
// reading a configuration error, so the common ones are put in words.
std::string describeParseError(const boost::urls::error_code& ec) {
  namespace grammar = boost::urls::grammar;
  if (ec == grammar::error::leftover) return "malformed URL: unexpected character";
  if (ec == grammar::error::mismatch) return "malformed URL: invalid syntax";
  return "malformed URL: " + ec.message();
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<std::string> normalizeBaseURL(std::string_view raw) {
  const std::string_view text = unicode::TrimWhiteSpace(raw);
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    // "127.0.0.1:8099" is an address and port written without a scheme:
    // it cannot even be read as a relative reference. Say what would mend
    // it rather than that it is malformed.
    if (text.find("://") == std::string_view::npos) {
      const std::string withScheme = "http://" + std::string(text);
      if (auto mended = boost::urls::parse_uri(withScheme);
          mended && !mended->encoded_host().empty() &&
          (mended->encoded_path().empty() || mended->encoded_path().front() == '/')) {
        return Error("scheme is missing: add http:// or https:// in front");
      }
    }
    return Error(describeParseError(parsed.error()));
  }
  const boost::urls::url_view url = *parsed;

  // Behind an authority the path is empty or starts with "/". Boost.URL 1.81
  // reads "http://host:port" as host "host", an empty port and the path
  // "port"; that is a malformed port, not a path.
  const std::string_view path = url.encoded_path();
  if (url.has_authority() && !path.empty() && path.front() != '/') {
    if (url.has_port()) {
      std::string port = ":";
      port.append(url.port()).append(path);
      return Error("malformed URL: invalid port \"" + port + "\" after host");
    }
    return Error("malformed URL: invalid authority");
  }

  const std::string scheme = url.has_scheme() ? asciiLower(url.scheme()) : std::string();
  if (scheme != "http" && scheme != "https") return Error("scheme must be http or https");

  // Host and port exactly as written: the port text is kept rather than
  // port_number(), which wraps values beyond 65535.
  const std::string_view host_and_port = url.encoded_host_and_port();
  if (host_and_port.empty()) return Error("host is missing");

  std::string out = scheme;
  out.append("://").append(host_and_port);
  return out;
}

Status checkBaseURLPort(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_port() || parsed->port().empty()) return OkStatus();
  const std::string_view digits = parsed->port();
  // Digits only (the grammar's); long runs of them are out of range too.
  std::size_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > 65535) break;
  }
  if (value >= 1 && value <= 65535) return OkStatus();
  return Error("port " + std::string(digits) + " is not between 1 and 65535");
}

}  // namespace tavel
