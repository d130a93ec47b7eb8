#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/cancellation.h"

namespace tavel::testing {

// One request as it reached the test server.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string head;  // request line and header lines, as received
  std::string body;

  // The value of the first header of that name (any letter case), or "".
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// What the server sends back, and what it does afterwards.
struct Reply {
  enum class After { kKeepAlive, kClose, kHang, kReset };

  std::string bytes;  // written as they are
  After after = After::kKeepAlive;
  std::chrono::milliseconds delay{0};  // before writing

  // "HTTP/1.1 <code> X", Content-Length, the extra header lines, the body.
  static Reply Status(int code, std::string body = "", std::string extraHeaders = "");
  static Reply Redirect(int code, std::string location);
  static Reply Hang() { return Reply{"", After::kHang, {}}; }
};

// A raw HTTP/1.1 server on 127.0.0.1 with a thread per connection, answering
// each request with the handler's Reply, so tests can produce answers no
// library server would (interim 100, an unrequested 101, half a body, a
// reset, silence). Keeps connections alive between requests.
class TestHttpServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  explicit TestHttpServer(Handler handler);
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;
  ~TestHttpServer();

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>"; with `host`, that host name instead.
  std::string Url(std::string_view path, std::string_view host = "127.0.0.1") const;

  std::vector<ReceivedRequest> Requests() const;
  int Connections() const { return connections_.load(); }
  // Blocks until `n` requests arrived (fails the test after a minute).
  void AwaitRequests(std::size_t n) const;
  // Blocks until a connection was closed by the client.
  void AwaitClientClose() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd, readable once the server stops
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> client_closes_{0};
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Captures the process logger's records in a temporary file for a test's
// lifetime and gives them back without their time field.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // "level=INFO msg=\"Upload finished\" file=/x status=uploaded", one per record.
  std::vector<std::string> Records() const;

 private:
  int fd_;
  std::string path_;
};

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(std::string_view name, std::string_view content) const;
  std::vector<std::string> List(std::string_view sub = "") const;  // sorted names

 private:
  std::string path_;
};

// The gzip form of "rejected: the record is incomplete".
std::string GzipRejection();

// A gzip stream that inflates to `n` bytes of `byte` (n = 1 + 258k) from
// about n / 160 bytes: one fixed-code block of 258-byte copies. The
// trailer's checksum is left zero; a reader that stops early never sees it.
std::string GzipBomb(std::size_t n, char byte);

// The start of a gzip stream whose first block holds `text` stored as it
// is: a reader inflates `text` and then waits for the rest.
std::string GzipUnfinished(std::string_view text);

}  // namespace tavel::testing
