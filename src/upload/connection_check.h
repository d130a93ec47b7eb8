#pragma once

#include <chrono>
#include <string>

#include "support/result.h"
#include "upload/proxy.h"

namespace tavel {

// Whether the API can be reached: a connection to the host and port of
// `apiUrl` (through the proxy that `proxies` names for it, which is then
// what is reached for a plain http URL), with the TLS handshake for https
// and the server's certificate verified, all within `limit`. Nothing is
// sent over the connection, so the server records no request. Success
// carries how long it took; an error says why it failed ("connect to
// api.example:443: Connection refused").
Result<std::chrono::milliseconds> CheckConnection(
    const std::string& apiUrl, const ProxyConfig& proxies,
    std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tavel
