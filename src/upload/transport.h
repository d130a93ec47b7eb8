#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/cancellation.h"
#include "support/event_fd.h"
#include "support/guarded_files.h"
#include "support/result.h"
#include "upload/connection_table.h"

namespace tavel {

// A request body whose middle is read from an open file while it is sent,
// so that a large file never sits in memory: `head`, then the first
// `length` bytes of `file`, then `tail`. The file is read by position, so
// every hop of a chain (a 307 repeats the PUT) sends it from its start. A
// file that turns out shorter while it is sent ends the request with an
// error, never with a body shorter than announced.
struct FileBody {
  std::string head;
  UniqueFd file;
  std::int64_t length = 0;
  std::string tail;
  std::string path;  // the file's, for errors
  std::int64_t size() const {
    return static_cast<std::int64_t>(head.size() + tail.size()) + length;
  }
};

// A PUT body: bytes in memory, or a FileBody.
struct RequestBody {
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<const FileBody> file;
};

// One request of a redirect chain, exactly as it should leave: no redirect
// is followed here, the caller walks the chain.
struct HopRequest {
  std::string url;
  bool put = true;                                 // false: a GET without a body
  std::shared_ptr<const std::string> body;         // the PUT body, replayed on 307/308
  std::shared_ptr<const FileBody> fileBody;        // or this one, when set
  std::vector<std::string> headers;                // "Name: value" lines set by the program
  std::string proxy;                               // proxy URL, "" to go directly
  std::chrono::steady_clock::time_point deadline;  // the end of the request's time
};

// What became of one request. With `headersDone` the final answer's status
// line and headers arrived; a transfer error after that only cut the body.
struct HopResult {
  bool aborted = false;            // cancelled through the context
  bool timedOut = false;           // its time limit ran out
  bool handshakeTimedOut = false;  // the TLS handshake took longer than its limit
  // How long the request waited for a free connection before it was
  // started; its deadline was moved on by as much.
  std::chrono::steady_clock::duration queued{};
  int curlCode = 0;       // 0 when the transfer completed
  std::string errorText;  // curl's description when curlCode != 0
  bool headersDone = false;
  long status = 0;          // as libcurl read the status line
  std::string redirectUrl;  // the resolved Location of a 3xx answer, if any
  // Kept for answers outside 2xx, at most kMaxErrorBody bytes of it (decoded
  // when it came compressed); 2xx bodies are read and dropped.
  std::string body;
  // The whole body's length: body.size(), unless reading stopped at
  // kMaxErrorBody; then the length the answer announced for an uncompressed
  // body, or -1.
  std::int64_t bodyLength = 0;
  long httpVersion = 0;  // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0, ...
};

// The most of an error answer's body that is kept. Reading stops there:
// an error page is far shorter, and neither a huge body nor one that
// inflates to gigabytes may take the daemon's memory.
inline constexpr std::size_t kMaxErrorBody = 256 * 1024;

// Limits of the transport that tests shorten.
struct TransportLimits {
  // From the TCP connection to the end of the TLS handshake.
  std::chrono::milliseconds tlsHandshake = std::chrono::seconds(10);
  // A kept-alive connection unused for this long is closed.
  std::chrono::milliseconds idleConnection = std::chrono::seconds(90);
};

// The HTTP engine shared by all upload jobs: one thread that owns a libcurl
// multi handle (and with it the connection cache, so connections are kept
// alive and reused across jobs) and runs every transfer. Jobs hand requests
// over through a locked queue and an eventfd; each completion is posted back
// to the executor of the coroutine that awaits it, so curl is only ever
// touched on the transport thread and jobs never block on I/O. The thread
// waits on an epoll set of curl's sockets and runs a transfer only when its
// socket is ready or its timer is due, rather than polling every transfer
// on every pass. Cancelling the context of a request in flight removes its
// handle at once.
//
// Memory and threads stay bounded whatever the burst: at most
// kMaxConnections connections are open at a time (each new one may resolve
// a host name on a thread of curl's own, so this also bounds those
// threads), and as many requests are handed to curl at a time (each costs
// curl buffers of some 20 KiB), so that curl never holds a request back
// for a connection while its time limit runs. The rest wait in a queue of
// their own at a few hundred bytes each; their time starts when they leave
// it. At most 100 idle connections are kept, and one that has been idle for
// `idleConnection` is closed. Construct once and check status(): a
// transport that could not start fails every request at once. Perform may
// be called from any thread; destroy only when no request is outstanding.
class Transport {
 public:
  static constexpr long kMaxConnections = 16;
  static constexpr std::size_t kMaxActiveTransfers = kMaxConnections;

  explicit Transport(TransportLimits limits = {});
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport();

  // Why the transport could not start (no descriptor for its wake-up, no
  // thread), or ok.
  const Status& status() const { return status_; }

  // Runs one request and completes on the awaiting coroutine's executor.
  boost::asio::awaitable<HopResult> Perform(HopRequest request, const CancellationContext& ctx);

 private:
  using Completion = boost::asio::any_completion_handler<void(HopResult)>;
  struct Transfer;
  struct Command {
    std::uint64_t id;
    std::unique_ptr<Transfer> start;  // null: abort transfer `id`
  };

  void Submit(std::uint64_t id, HopRequest request, Completion handler,
              boost::asio::any_io_executor ex);
  void Abort(std::uint64_t id);
  void Post(Command command);
  void Run();
  void Enqueue(std::unique_ptr<Transfer> transfer);
  void AbortNow(std::uint64_t id);
  void StartWaiting();
  void Finish(std::uint64_t id, int curlCode, bool aborted);
  void Complete(std::unique_ptr<Transfer> transfer);
  void CloseIdleConnections(std::chrono::steady_clock::time_point now);
  void EndLongHandshakes(std::chrono::steady_clock::time_point now);
  void FinishDone();
  int WaitMs(std::chrono::steady_clock::time_point now) const;
  static int OnSocket(void* easy, int fd, int what, void* self, void* socketData);
  static int OnTimer(void* multi, long timeoutMs, void* self);

  const TransportLimits limits_;
  Status status_;
  void* multi_ = nullptr;  // CURLM*, used only on thread_
  int epoll_ = -1;         // curl's sockets and wake_
  EventFd wake_;           // commands are queued
  // When curl wants to be called for its timers, if at all.
  std::optional<std::chrono::steady_clock::time_point> curlTimer_;
  std::mutex mu_;
  std::vector<Command> queue_;
  bool stopping_ = false;
  std::uint64_t next_id_ = 1;
  // Owned by thread_: transfers inside curl, and those waiting their turn.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  std::list<std::unique_ptr<Transfer>> waiting_;
  std::unordered_map<std::uint64_t, std::list<std::unique_ptr<Transfer>>::iterator> waitingIndex_;
  // The connection sockets curl has open: the ones to close once idle too
  // long.
  ConnectionTable connections_;
  std::thread thread_;
};

}  // namespace tavel
