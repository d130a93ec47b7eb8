/*
 * Test support for uploads: a scriptable HTTP server on loopback, a log capture, a temporary
 * directory and hand-built gzip bodies. The accept loop gives each connection its own thread,
 * which buffers bytes, cuts requests out of them, records each one and then acts on the handler's
 * Reply. The recorded requests, sockets and threads are shared under one mutex. Blocking waits for
 * connections and data also watch an eventfd, which the destructor signals before joining the
 * threads.
 */
#include "upload/upload_testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/logger.h"

namespace tavel::testing {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so a char that may be signed goes through unsigned
  // char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Waits until fd is readable or the server stops; false on stop.
bool WaitReadable(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The stop signal is looked at first, so it wins even when data is waiting. A hang-up or error
    // on fd counts as readable, and the caller's next call on fd reports it.
    if (fds[1].revents != 0) return false;
    return true;
  }
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process. send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string ReceivedRequest::Header(std::string_view name) const {
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return "";
}

// Tells a header with an empty value from an absent one, which Header cannot.
bool ReceivedRequest::Has(std::string_view name) const {
  const std::string want = Lower(name);
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return Lower(h.first) == want; });
}

Reply Reply::Status(int code, std::string body, std::string extraHeaders) {
  // extraHeaders must consist of whole lines, each with its own CRLF, because the blank line that
  // ends the head follows directly. Status(204) gives the status line, "Content-Length: 0" and the
  // blank line.
  std::string bytes = "HTTP/1.1 " + std::to_string(code) +
                      " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                      extraHeaders + "\r\n" + body;
  return Reply{std::move(bytes), After::kKeepAlive, {}};
}

Reply Reply::Redirect(int code, std::string location) {
  return Status(code, "", "Location: " + location + "\r\n");
}

TestHttpServer::TestHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 512) != 0) {
    ADD_FAILURE() << "test server cannot listen";
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Must exist before the acceptor starts, since AcceptLoop polls it at once.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  // Nothing reads the eventfd, so this one write keeps it readable for every thread that polls it.
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    // The acceptor has ended, so no thread can be added now. The joins happen outside the lock
    // because a Serve thread may still need mu_ to finish.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  // Closed only after the joins, so no thread can still be using one of these descriptors.
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string TestHttpServer::Url(std::string_view path, std::string_view host) const {
  return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestHttpServer::AwaitRequests(std::size_t n) const {
  for (int i = 0; i < 60000; ++i) {
    {
      std::lock_guard lock(mu_);
      if (requests_.size() >= n) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the test server did not receive " << n << " requests";
}

void TestHttpServer::AwaitClientClose() const {
  // The count is not reset, so a close that happened before the call satisfies the wait
  // immediately.
  for (int i = 0; i < 60000 && client_closes_.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (client_closes_.load() == 0) ADD_FAILURE() << "the client never closed its connection";
}

void TestHttpServer::AcceptLoop() {
  for (;;) {
    if (!WaitReadable(listen_fd_, stop_fd_)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // The socket is listed before its thread starts, so the reset case in Serve finds it there.
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TestHttpServer::Serve(int fd) {
  std::string buffer;
  char chunk[16 * 1024];
  auto fill = [&]() -> bool {  // false: peer closed or server stopping
    if (!WaitReadable(fd, stop_fd_)) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // A receive error, such as a reset by the client, counts as a close too; a server stop
    // returned above and does not.
    if (n <= 0) {
      ++client_closes_;
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  for (;;) {
    std::size_t end;
    // The buffer is searched before reading, as it may already hold the next request in full.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    ReceivedRequest req;
    req.head = buffer.substr(0, end + 4);
    std::istringstream lines(req.head);
    std::string line;
    std::getline(lines, line);
    std::istringstream first(line);
    first >> req.method >> req.target;
    std::size_t length = 0;
    // getline removes the line feed but leaves the carriage return, so the blank line ending the
    // head reads as "\r".
    while (std::getline(lines, line) && line != "\r") {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value(Trim(std::string_view(line).substr(colon + 1)));
      if (Lower(name) == "content-length") length = std::stoul(value);
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    buffer.erase(0, end + 4);
    while (buffer.size() < length) {
      if (!fill()) return;
    }
    req.body = buffer.substr(0, length);
    // Bytes beyond this body stay in the buffer as the start of the next request.
    buffer.erase(0, length);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    // Runs without mu_, so a handler may call Requests. Connections call it concurrently, so state
    // it shares needs its own guard. The request is already recorded, so AwaitRequests can return
    // before the reply is sent.
    const Reply reply = handler_(req);
    if (reply.delay.count() > 0) {
      // Sleeps by polling the stop eventfd, so destroying the server cuts a long delay short.
      pollfd p{stop_fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(reply.delay.count()));
    }
    WriteAll(fd, reply.bytes);
    switch (reply.after) {
      case Reply::After::kKeepAlive:
        break;
      // The shutdown ends the connection for the client at once; the descriptor stays in fds_ for
      // the destructor to close.
      case Reply::After::kClose:
        ::shutdown(fd, SHUT_RDWR);
        return;
      case Reply::After::kHang:
        // Silent from here on; notice the client giving up.
        while (fill()) {
        }
        return;
      case Reply::After::kReset: {
        // Lingering for zero seconds makes close send a reset instead of an orderly end.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::shutdown(fd, SHUT_RD);
        std::lock_guard lock(mu_);
        // Removed from the list before closing: the number may be reused by a later connection,
        // and the destructor must not close it twice.
        fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
        ::close(fd);
        return;
      }
    }
  }
}

LogCapture::LogCapture() {
  char tmpl[] = "/tmp/tavel-log-XXXXXX";
  fd_ = ::mkstemp(tmpl);
  path_ = tmpl;
  logger().SetOutput(fd_);
}

LogCapture::~LogCapture() {
  // Logging goes back to standard output before the descriptor is closed, so no record is written
  // to a closed one.
  logger().SetOutput(1);
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::vector<std::string> LogCapture::Records() const {
  std::ifstream in(path_);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // "time=T level=INFO msg=x" becomes "level=INFO msg=x"; a line without a level is kept whole.
    const std::size_t level = line.find(" level=");
    out.push_back(level == std::string::npos ? line : line.substr(level + 1));
  }
  return out;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tavel-upload-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  const std::string path = path_ + "/" + std::string(name);
  // The temporary stream is flushed and closed at the end of this statement, so the content is in
  // place when the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::vector<std::string> TempDir::List(std::string_view sub) const {
  std::vector<std::string> names;
  // With an error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ec;
  const std::string dir = sub.empty() ? path_ : path_ + "/" + std::string(sub);
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string GzipRejection() {
  static const unsigned char kBytes[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x2b, 0x4a, 0xcd, 0x4a,
      0x4d, 0x2e, 0x49, 0x4d, 0xb1, 0x52, 0x28, 0xc9, 0x48, 0x55, 0x28, 0x4a, 0x4d, 0xce,
      0x2f, 0x4a, 0x51, 0xc8, 0x2c, 0x56, 0xc8, 0xcc, 0x4b, 0xce, 0xcf, 0x2d, 0xc8, 0x49,
      0x2d, 0x49, 0x05, 0x00, 0xb3, 0x9f, 0x39, 0x17, 0x22, 0x00, 0x00, 0x00};
  // The size is passed because the data contains zero bytes, at which a plain C string would end.
  return std::string(reinterpret_cast<const char*>(kBytes), sizeof kBytes);
}

namespace {

constexpr unsigned char kGzipHeader[] = {0x1f, 0x8b, 0x08, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x03};

// Deflate's bit order: fields from their lowest bit, Huffman codes from
// their highest.
struct BitWriter {
  std::string out;
  // Starting at 8 counts as a full byte, so the first Bit appends one.
  int used = 8;  // bits used in out.back()

  void Bit(int b) {
    if (used == 8) {
      out.push_back('\0');
      used = 0;
    }
    out.back() = static_cast<char>(out.back() | (b << used++));
  }
  void Field(unsigned value, int bits) {
    for (int i = 0; i < bits; ++i) Bit((value >> i) & 1);
  }
  void Code(unsigned code, int bits) {
    for (int i = bits - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
};

}  // namespace

std::string GzipBomb(std::size_t n, char byte) {
  BitWriter w;
  w.Field(1, 1);  // the final block
  w.Field(1, 2);  // fixed codes
  // Without the cast, a byte such as 0xFF could be negative as a char and take the wrong branch.
  const auto literal = static_cast<unsigned char>(byte);
  if (literal < 144) {
    w.Code(0x30 + literal, 8);
  } else {
    w.Code(0x190 + literal - 144, 9);
  }
  // Each round costs 13 bits and repeats the previous byte 258 times. For n = 517 there are two
  // rounds, and the block with a literal below 144 takes 3 + 8 + 26 + 7 = 44 bits, so 6 bytes.
  for (std::size_t left = n - 1; left >= 258; left -= 258) {
    w.Code(0xC5, 8);  // length 258
    w.Code(0, 5);     // distance 1
  }
  w.Code(0, 7);  // end of block
  std::string gz(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader);
  gz += w.out;
  const auto size = static_cast<std::uint32_t>(n);
  gz.append(4, '\0');  // CRC-32, not computed
  // The length goes lowest byte first: 517 is written as 05 02 00 00.
  for (int i = 0; i < 4; ++i) gz.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  return gz;
}

std::string GzipUnfinished(std::string_view text) {
  std::string gz(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader);
  // A stored block has a 16-bit length, so text may hold at most 65535 bytes. The length is
  // followed by its complement: 5 bytes of text give 05 00 FA FF.
  const auto len = static_cast<std::uint16_t>(text.size());
  gz.push_back('\0');  // not the final block, stored
  gz.push_back(static_cast<char>(len & 0xFF));
  gz.push_back(static_cast<char>(len >> 8));
  gz.push_back(static_cast<char>(~len & 0xFF));
  gz.push_back(static_cast<char>((~len >> 8) & 0xFF));
  gz += text;
  return gz;
}

}  // namespace tavel::testing
