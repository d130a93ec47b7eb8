#include "upload/transport.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "support/build_info.h"
#include "support/helper_thread.h"
#include "support/logger.h"

namespace tavel {

namespace asio = boost::asio;

namespace {

// epoll_wait takes an int; an hour is as good as forever for a thread that
// every request wakes.
constexpr int kIdleWaitMs = 60 * 60 * 1000;

// How often transfers still in their TLS handshake are looked at, at most.
constexpr std::chrono::milliseconds kHandshakeCheckEvery = std::chrono::seconds(1);

// Ready sockets taken from one epoll_wait: as many as connections, plus the
// wake-up and a resolver's.
constexpr int kMaxEvents = 32;

CURLcode GlobalInitOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

// curl's own limit on one header line is 100 KiB; past it curl reports
// "Out of memory", which would send an operator looking at the machine's
// memory rather than at the server.
constexpr const char* kHeadersTooLarge =
    "the answer's headers are too large (a line longer than 100 KiB)";

bool IsContentEncoding(std::string_view line) {
  constexpr std::string_view kName = "content-encoding:";
  if (line.size() < kName.size()) return false;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return false;
  }
  return true;
}

// "Proxy-Connection:" with no value keeps curl from adding the header to a
// proxy's CONNECT; built once, read by every transfer.
struct ProxyHeaders {
  ProxyHeaders() : list(curl_slist_append(nullptr, "Proxy-Connection:")) {}
  ~ProxyHeaders() { curl_slist_free_all(list); }
  curl_slist* list;
};
const ProxyHeaders kProxyHeaders;

// Whether the first byte of the answer arrived.
bool AnswerBegun(CURL* easy) {
  curl_off_t firstByte = 0;
  return curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &firstByte) == CURLE_OK &&
         firstByte > 0;
}

}  // namespace

struct Transport::Transfer {
  // The handler is only ever move-constructed: this Asio release's
  // any_completion_handler breaks on move assignment.
  Transfer(Transport& t, std::uint64_t transferId, HopRequest r, Completion h,
           asio::any_io_executor ex)
      : transport(t),
        id(transferId),
        request(std::move(r)),
        handler(std::move(h)),
        work(std::move(ex)) {}

  Transport& transport;
  std::uint64_t id;
  HopRequest request;
  std::chrono::steady_clock::time_point queuedAt;
  // When the TCP connection was first seen standing, for the handshake's
  // limit.
  std::optional<std::chrono::steady_clock::time_point> connectedAt;
  // An HTTPS request, or one through an HTTPS proxy, whose handshake has not
  // been seen to end.
  bool inHandshake = false;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  HopResult result;
  // The final answer's body comes compressed: its announced length is not
  // the length of what is kept.
  bool encoded = false;
  // Reading stopped at kMaxErrorBody.
  bool bodyCut = false;
  Completion handler;
  // Keeps the awaiting side's run() going while the transfer is away.
  asio::executor_work_guard<asio::any_io_executor> work;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  bool Final2xx() const {
    return result.headersDone && result.status >= 200 && result.status <= 299;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      t->encoded = false;  // a new block of headers
    } else if (line == "\r\n" || line == "\n") {
      // The status as curl read it, which is what decides how curl goes on
      // (a status line of its own reading could differ: "HTTP/1.1  200").
      // Interim 1xx blocks are followed by another status line; 101 is
      // final because nothing was asked to be upgraded.
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      t->result.status = code;
      if (code >= 200 || code == 101) t->result.headersDone = true;
    } else if (IsContentEncoding(line)) {
      t->encoded = true;
    }
    return size * count;
  }

  // Keeps at most kMaxErrorBody of an error answer and then stops the
  // transfer: curl inflates a compressed body only as fast as it is read,
  // so a body that would inflate to gigabytes never does. Nothing may throw
  // through curl.
  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    if (t->Final2xx()) return n;
    std::string& body = t->result.body;
    const std::size_t room = kMaxErrorBody - body.size();
    try {
      body.append(data, std::min(n, room));
    } catch (const std::bad_alloc&) {
      t->bodyCut = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (n <= room) return n;
    t->bodyCut = true;
    return CURL_WRITEFUNC_ERROR;
  }

  // curl's connect time-out covers the TCP connection and the TLS handshake
  // together; the handshake has a shorter limit of its own. It runs from the
  // first look that finds the TCP connection standing (curl names the peer's
  // address from then on) until the request can be sent.
  bool HandshakeTooLong(std::chrono::steady_clock::time_point now) {
    curl_off_t pretransfer = 0;
    char* peer = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK ||
        pretransfer != 0) {
      inHandshake = false;
      return false;
    }
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &peer) != CURLE_OK || peer == nullptr ||
        *peer == '\0') {
      return false;
    }
    if (!connectedAt) connectedAt = now;
    return now - *connectedAt >= transport.limits_.tlsHandshake;
  }

  // Sockets are opened and closed through these, so that the transport
  // knows which of its connections are open and can close idle ones.
  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* transport = static_cast<Transport*>(self);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    try {
      transport->connections_.Opened(fd);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int OnCloseSocket(void* self, curl_socket_t fd) {
    static_cast<Transport*>(self)->connections_.Closed(fd);
    return ::close(fd);
  }

  bool Configure() {
    easy = curl_easy_init();
    if (easy == nullptr) return false;
    const HopRequest& r = request;
    for (const std::string& h : r.headers) headers = curl_slist_append(headers, h.c_str());
    // Off curl's own additions: the request carries only what we set, and
    // a body never waits for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Proxy-Connection:");
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(r.deadline - std::chrono::steady_clock::now());
    const long timeoutMs = std::max<long>(1, static_cast<long>(left.count()));
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) {
      ok = ok && curl_easy_setopt(easy, opt, value) == CURLE_OK;
    };
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    static const std::string userAgent = "tavel-connect/" + std::string(Version);
    set(CURLOPT_USERAGENT, userAgent.c_str());
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_TIMEOUT_MS, timeoutMs);
    set(CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, 30000L));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, 30L);
    set(CURLOPT_TCP_KEEPINTVL, 30L);
    set(CURLOPT_MAXAGE_CONN, 90L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // The proxy was chosen by the caller; curl must neither pick one from
    // the environment nor apply NO_PROXY a second time.
    set(CURLOPT_PROXY, r.proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    // The CONNECT to a proxy carries nothing but what the tunnel needs.
    set(CURLOPT_PROXYHEADER, kProxyHeaders.list);
    set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&transport));
    set(CURLOPT_CLOSESOCKETFUNCTION, &Transfer::OnCloseSocket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&transport));
    if (r.url.starts_with("https:")) set(CURLOPT_PIPEWAIT, 1L);
    inHandshake = r.url.starts_with("https:") || r.proxy.starts_with("https:");
    if (r.put) {
      static const std::string kNoBody;
      const std::string& body = r.body ? *r.body : kNoBody;
      set(CURLOPT_CUSTOMREQUEST, "PUT");
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_POSTFIELDS, body.data());
    } else {
      set(CURLOPT_HTTPGET, 1L);
    }
    return ok;
  }
};

Transport::Transport(TransportLimits limits) : limits_(limits) {
  if (CURLcode rc = GlobalInitOnce(); rc != CURLE_OK) {
    status_ = Error(std::string("initialise libcurl: ") + curl_easy_strerror(rc));
    return;
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    status_ = Error("create the transfer engine: out of memory or descriptors");
    return;
  }
  multi_ = multi;
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, kMaxConnections);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 100L);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Transport::OnSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Transport::OnTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  // The thread sleeps until woken; without its wake-up descriptor (none
  // left, say) a request or the shutdown would wait for it forever.
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = wake_.get();
  if (epoll_ < 0 || !wake_.ok() || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_.get(), &wake) != 0) {
    status_ = Error("create the transfer thread's wake-up: no descriptor available");
    return;
  }
  Result<std::thread> thread = StartHelperThread([this] { Run(); });
  if (!thread.ok()) {
    status_ = Error::Wrap("start the transfer thread", thread.error());
    return;
  }
  thread_ = std::move(thread).value();
}

Transport::~Transport() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.Signal();
    thread_.join();
  }
  // curl tells of the sockets it closes here, so the epoll set goes last.
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  if (epoll_ >= 0) ::close(epoll_);
}

int Transport::OnSocket(void*, int fd, int what, void* self, void*) {
  auto* transport = static_cast<Transport*>(self);
  const int epoll = transport->epoll_;
  epoll_event ev{};
  ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  ev.data.fd = fd;
  ConnectionTable::Connection* own = transport->connections_.Find(fd);
  if (own == nullptr) {
    // A socket of curl's own (a resolver's): watched while curl asks.
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);  // gone already if closed first
    } else if (::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    }
    return 0;
  }
  // A connection handed back to curl's cache stays in the set, so that the
  // next request on it changes nothing there; what it reports meanwhile
  // takes it out (Run).
  const std::uint32_t wanted = what == CURL_POLL_REMOVE ? 0u : ev.events;
  transport->connections_.Want(*own, wanted, std::chrono::steady_clock::now());
  if (wanted == 0 || own->watched == wanted) return 0;
  if (::epoll_ctl(epoll, own->watched != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) {
    own->watched = wanted;
  }
  return 0;
}

int Transport::OnTimer(void*, long timeoutMs, void* self) {
  auto* transport = static_cast<Transport*>(self);
  if (timeoutMs < 0) {
    transport->curlTimer_.reset();
  } else {
    transport->curlTimer_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
}

void Transport::CloseIdleConnections(std::chrono::steady_clock::time_point now) {
  if (connections_.empty()) return;
  // The connection stays in curl's cache until curl next looks at it and
  // finds it closed; the peer sees it end now.
  for (int fd : connections_.TakeIdle(now, limits_.idleConnection)) ::shutdown(fd, SHUT_RDWR);
}

void Transport::EndLongHandshakes(std::chrono::steady_clock::time_point now) {
  std::vector<std::uint64_t> late;
  for (const auto& [id, t] : active_) {
    if (t->inHandshake && t->HandshakeTooLong(now)) late.push_back(id);
  }
  for (std::uint64_t id : late) {
    active_.at(id)->result.handshakeTimedOut = true;
    Finish(id, CURLE_ABORTED_BY_CALLBACK, false);
  }
}

int Transport::WaitMs(std::chrono::steady_clock::time_point now) const {
  // curl names the moment its transfers need it again; beyond that the
  // thread sleeps until woken, or until a kept connection is due to close:
  // an idle daemon must not tick.
  auto wait = std::chrono::milliseconds(kIdleWaitMs);
  if (curlTimer_) {
    wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*curlTimer_ - now),
                      std::chrono::milliseconds(0), wait);
  }
  if (std::any_of(active_.begin(), active_.end(),
                  [](const auto& entry) { return entry.second->inHandshake; })) {
    wait = std::min({wait, kHandshakeCheckEvery,
                     std::chrono::ceil<std::chrono::milliseconds>(limits_.tlsHandshake / 2)});
  }
  if (const auto due = connections_.NextIdleDue(limits_.idleConnection)) {
    wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*due - now),
                      std::chrono::milliseconds(1), wait);
  }
  return static_cast<int>(wait.count());
}

asio::awaitable<HopResult> Transport::Perform(HopRequest request, const CancellationContext& ctx) {
  if (!status_.ok()) {
    HopResult failed;
    failed.curlCode = CURLE_FAILED_INIT;
    failed.errorText = status_.error().text();
    co_return failed;
  }
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  // Registered only once the transfer is queued, so that an abort can never
  // overtake the start it is meant to stop.
  std::optional<CancellationContext::Subscription> onCancel;
  auto submit = [&](auto handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    Submit(id, std::move(request), Completion(std::move(handler)), std::move(ex));
    onCancel.emplace(ctx.OnCancel([this, id] { Abort(id); }));
  };
  HopResult result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(HopResult)>(
      submit, asio::use_awaitable);
  co_return result;
}

void Transport::Submit(std::uint64_t id, HopRequest request, Completion handler,
                       asio::any_io_executor ex) {
  auto transfer =
      std::make_unique<Transfer>(*this, id, std::move(request), std::move(handler), std::move(ex));
  Post(Command{id, std::move(transfer)});
}

void Transport::Abort(std::uint64_t id) { Post(Command{id, nullptr}); }

void Transport::Post(Command command) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    // The thread takes the whole queue at once: a command added to a queue
    // that is not empty rides along with the wake-up already on its way.
    wake = queue_.empty();
    queue_.push_back(std::move(command));
  }
  if (wake) wake_.Signal();
}

void Transport::Enqueue(std::unique_ptr<Transfer> transfer) {
  const std::uint64_t id = transfer->id;
  transfer->queuedAt = std::chrono::steady_clock::now();
  waiting_.push_back(std::move(transfer));
  waitingIndex_.emplace(id, std::prev(waiting_.end()));
}

void Transport::StartWaiting() {
  while (active_.size() < kMaxActiveTransfers && !waiting_.empty()) {
    std::unique_ptr<Transfer> next = std::move(waiting_.front());
    waiting_.pop_front();
    waitingIndex_.erase(next->id);
    // The time limit runs from the start of the request: waiting here for a
    // connection is not part of it.
    const auto now = std::chrono::steady_clock::now();
    next->result.queued = now - next->queuedAt;
    next->request.deadline += next->result.queued;
    const std::uint64_t id = next->id;
    Transfer* t = next.get();
    active_.emplace(id, std::move(next));
    if (!t->Configure() ||
        curl_multi_add_handle(static_cast<CURLM*>(multi_), t->easy) != CURLM_OK) {
      Finish(id, CURLE_FAILED_INIT, false);
    }
  }
}

void Transport::AbortNow(std::uint64_t id) {
  if (auto w = waitingIndex_.find(id); w != waitingIndex_.end()) {
    std::unique_ptr<Transfer> t = std::move(*w->second);
    waiting_.erase(w->second);
    waitingIndex_.erase(w);
    t->result.aborted = true;
    Complete(std::move(t));
    return;
  }
  Finish(id, CURLE_ABORTED_BY_CALLBACK, true);  // a late abort finds nothing
}

void Transport::Finish(std::uint64_t id, int curlCode, bool aborted) {
  auto it = active_.find(id);
  if (it == active_.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), t->easy);
  HopResult& r = t->result;
  r.aborted = aborted;
  r.curlCode = aborted ? 0 : curlCode;
  r.timedOut = curlCode == CURLE_OPERATION_TIMEDOUT;
  if (r.handshakeTimedOut && !aborted) {
    r.errorText = "TLS handshake timeout";
  } else if (curlCode == CURLE_OUT_OF_MEMORY && !aborted && !r.headersDone &&
             AnswerBegun(t->easy)) {
    r.errorText = kHeadersTooLarge;
  } else if (curlCode != CURLE_OK && !aborted) {
    r.errorText =
        t->errbuf[0] != '\0' ? t->errbuf : curl_easy_strerror(static_cast<CURLcode>(curlCode));
  } else if (!aborted && !r.headersDone) {
    r.errorText = "unexpected EOF";  // the peer closed after interim answers only
  }
  if (t->easy != nullptr) {
    char* location = nullptr;
    if (curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      r.redirectUrl = location;
    }
    long version = 0;
    if (curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
      r.httpVersion = version;
    }
    r.bodyLength = static_cast<std::int64_t>(r.body.size());
    curl_off_t announced = -1;
    if (t->bodyCut) {
      r.bodyLength = !t->encoded && curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                                                      &announced) == CURLE_OK
                         ? announced
                         : -1;
    }
  }
  Complete(std::move(t));
}

void Transport::Complete(std::unique_ptr<Transfer> t) {
  if (!t->result.headersDone || t->Final2xx()) {
    // Nothing anyone reads: an unfinished answer or a dropped 2xx body.
    t->result.body.clear();
  }
  // Freed here, on this thread, before the job resumes: curl handles never
  // leave the transport thread.
  if (t->easy != nullptr) {
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
  }
  auto ex = t->work.get_executor();
  asio::post(ex, [handler = std::move(t->handler), result = std::move(t->result)]() mutable {
    std::move(handler)(std::move(result));
  });
  t->work.reset();
}

void Transport::FinishDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(static_cast<CURLM*>(multi_), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    Finish(static_cast<Transfer*>(priv)->id, msg->data.result, false);
  }
}

void Transport::Run() {
  CURLM* multi = static_cast<CURLM*>(multi_);
  epoll_event events[kMaxEvents];
  int running = 0;
  for (;;) {
    std::vector<Command> commands;
    bool stopping;
    {
      std::lock_guard lock(mu_);
      commands.swap(queue_);
      stopping = stopping_;
    }
    for (Command& c : commands) {
      if (c.start) {
        Enqueue(std::move(c.start));
      } else {
        AbortNow(c.id);
      }
    }
    if (stopping) {
      while (!waiting_.empty()) AbortNow(waiting_.front()->id);
      while (!active_.empty()) AbortNow(active_.begin()->first);
      return;
    }
    StartWaiting();
    const auto now = std::chrono::steady_clock::now();
    if (curlTimer_ && *curlTimer_ <= now) {
      // New transfers start here, and those whose time has come go on;
      // what they finish frees slots for waiting ones at the next pass.
      curlTimer_.reset();
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      FinishDone();
      continue;
    }
    EndLongHandshakes(now);
    CloseIdleConnections(now);
    const int ready = ::epoll_wait(epoll_, events, kMaxEvents, WaitMs(now));
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_.get()) {
        wake_.Drain();
        continue;
      }
      if (ConnectionTable::Connection* own = connections_.Find(fd); own && own->wanted == 0) {
        // An idle connection closed or written to by the peer: curl finds
        // out when it next looks at it.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        own->watched = 0;
        continue;
      }
      const std::uint32_t e = events[i].events;
      const int bits = (e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP) ? CURL_CSELECT_IN : 0) |
                       (e & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                       (e & EPOLLERR ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(multi, fd, bits, &running);
    }
    FinishDone();
  }
}

}  // namespace tavel
