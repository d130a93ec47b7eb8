// Throughput and cost of the upload path: small JSON PUTs to a loopback
// server over kept-alive connections, and the footprint of jobs waiting in
// back-off. The server runs in a child process so that the CPU figures are
// the client's alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/logger.h"
#include "upload/uploader.h"

namespace tavel {
namespace {

// Written by StartServer before the fork and before any thread exists, then only read, so a plain
// int is enough.
int g_port = 0;
const std::string kBody =
    R"({"incidentId":"E 2024 17","incidentTitle":"B3 Wohnungsbrand","incidentStart":"2024-03-05"})";

// Answers every request with 200 and an empty body, keeping connections.
void ServeConnection(int fd) {
  // Lives across requests: bytes that arrive beyond the current request stay here and begin the
  // next one.
  std::string buf;
  char chunk[8192];
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      // Zero means that the client closed the connection, a negative value that the read failed;
      // both end this connection. The comma expression closes the socket and still returns void.
      if (n <= 0) return close(fd), void();
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    // Stays 0 for a request without the header. The check p < end ignores a match inside the body,
    // and 16 is the length of "Content-Length: "; stoul stops at the line's CR.
    std::size_t length = 0;
    if (auto p = buf.find("Content-Length: "); p != std::string::npos && p < end) {
      length = std::stoul(buf.substr(p + 16));
    }
    // A whole request is the headers, the four bytes of the blank line and the body: with end at
    // 180 and a length of 90, that is 274 bytes.
    while (buf.size() < end + 4 + length) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return close(fd), void();
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    buf.erase(0, end + 4 + length);
    static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    // The size less one leaves out the string's terminating zero, which the client would otherwise
    // find in front of the next answer.
    if (write(fd, kOk, sizeof kOk - 1) < 0) return close(fd), void();
  }
}

// The port is left at zero, so the kernel picks a free one and getsockname reads it back.
// Listening starts before the fork, so a client that connects before the child reaches accept
// waits in the backlog instead of being refused.
pid_t StartServer() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 1024);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  g_port = ntohs(addr.sin_port);
  const pid_t pid = fork();
  // The child never leaves this loop and so never runs main's benchmarks; main ends it with a
  // signal. Each connection gets a thread of its own, because ServeConnection blocks for as long
  // as its connection is kept alive.
  if (pid == 0) {
    for (;;) {
      const int c = accept(fd, nullptr, nullptr);
      if (c >= 0) std::thread(ServeConnection, c).detach();
    }
  }
  // Only the parent's copy is closed; the child's keeps the port listening.
  close(fd);
  return pid;
}

std::string Url() { return "http://127.0.0.1:" + std::to_string(g_port) + "/api/incident/generic"; }

// Matches the name at the start of a line only; stol then skips the blanks and stops at the unit,
// so "VmRSS:   5120 kB" gives 5120. Returns -1 when no line matches.
long StatusField(const char* name) {  // from /proc/self/status, in its own unit
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// Answers as getenv does for an unset variable, so the machine's proxy settings don't reach the
// benchmarks.
const char* NoEnvironment(const char*) { return nullptr; }

// 1,000 uploads one after the other: one connection, kept alive.
void BM_SequentialJsonUploads(benchmark::State& state) {
  Uploader uploader("", ProxyConfig::FromEnvironment(NoEnvironment));
  CancellationContext ctx;
  auto body = std::make_shared<const std::string>(kBody);
  for (auto _ : state) {
    RunBlocking([&]() -> Task<void> {
      for (int i = 0; i < 1000; ++i) {
        const Status s = co_await uploader.sendRequest(ctx, Url(), body, "application/json", "k");
        // A failed upload ends the program, since a figure that included failures would not
        // measure uploads.
        if (!s.ok()) std::abort();
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
// Wall time sets the rate, while the CPU figure covers all threads of this process, not just the
// one running the loop.
BENCHMARK(BM_SequentialJsonUploads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// 1,000 uploads started at once as jobs on two worker threads.
void BM_ConcurrentJsonUploads(benchmark::State& state) {
  Uploader uploader("", ProxyConfig::FromEnvironment(NoEnvironment));
  CancellationContext ctx;
  auto body = std::make_shared<const std::string>(kBody);
  boost::asio::thread_pool pool(2);
  for (auto _ : state) {
    WaitGroup wg;
    for (int i = 0; i < 1000; ++i) {
      // Parameters, not captures: the job outlives this lambda object.
      auto job = [](const Uploader& u, const CancellationContext& c,
                    std::shared_ptr<const std::string> b) -> Task<void> {
        const Status s = co_await u.sendRequest(c, Url(), b, "application/json", "k");
        if (!s.ok()) std::abort();
      };
      // The uploader and the context go in by reference and must outlive the job; the body is
      // shared through its pointer, not copied.
      SpawnJob(pool.get_executor(), wg, job(uploader, ctx, body));
    }
    // The iteration's time ends when the last of the 1,000 jobs has finished.
    wg.Wait();
  }
  pool.join();
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ConcurrentJsonUploads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// A shutdown while a request waits for an answer that never comes: time
// from the cancellation to the sender's return.
void BM_ShutdownAbortsRequestInFlight(benchmark::State& state) {
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // listens, never answers
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(silent, 1024);
  socklen_t l = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &l);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/p";
  Uploader uploader("", ProxyConfig::FromEnvironment(NoEnvironment));
  auto body = std::make_shared<const std::string>(kBody);
  double totalMs = 0;
  for (auto _ : state) {
    // A new context for each round, since the previous one has been cancelled.
    CancellationContext ctx;
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread signal([&] {
      // Gives the request time to be sent and to be waiting for its answer. This pause is part of
      // the iteration's time, which is why abort_ms is measured separately.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancelledAt = std::chrono::steady_clock::now();
      ctx.CancelForSignal(SIGTERM);
    });
    const Status s = RunBlocking(uploader.sendRequest(ctx, url, body, "application/json", "k"));
    // Taken before the join, so that the helper thread's end is not counted. cancelledAt is read
    // only after the join, which makes the other thread's write visible here.
    const auto endedAt = std::chrono::steady_clock::now();
    signal.join();
    if (s.ok()) std::abort();
    totalMs += std::chrono::duration<double, std::milli>(endedAt - cancelledAt).count();
  }
  state.counters["abort_ms"] = totalMs / static_cast<double>(state.iterations());
  close(silent);
}
BENCHMARK(BM_ShutdownAbortsRequestInFlight)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 5,000 PDF upload jobs whose first attempt failed (connection refused),
// all waiting in back-off; then a shutdown that ends every wait.
void BM_JobsWaitingInBackoff(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const std::string dir = "/tmp/tavel-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  for (int i = 0; i < jobs; ++i) std::ofstream(dir + "/E-" + std::to_string(i) + ".pdf") << "%PDF";
  const int closed = [] {  // a port nobody listens on
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
  }();
  const std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/api/incident/pdf";
  // Long enough that no job starts a second attempt while the waiting jobs are being measured.
  UploadInitialDelay = std::chrono::hours(1);
  for (auto _ : state) {
    Uploader uploader("", ProxyConfig::FromEnvironment(NoEnvironment));
    CancellationContext ctx;
    boost::asio::thread_pool pool(2);
    // Returns free heap pages first; otherwise the jobs could reuse them and the growth in
    // resident memory would look too small.
    malloc_trim(0);
    const long rssBefore = StatusField("VmRSS");
    const std::size_t heapBefore = mallinfo2().uordblks;
    std::atomic<int> attempted{0};
    WaitGroup wg;
    Sender send = [&](const CancellationContext& c, const std::string& f, const std::string& u,
                      const std::string& k) -> Task<Status> {
      Status s = co_await uploader.sendMultipart(c, f, u, k);
      // Counted when the attempt has returned, whatever its outcome. With an hour until the next
      // one, the count reaches the number of jobs once each has made its first attempt.
      ++attempted;
      co_return s;
    };
    for (int i = 0; i < jobs; ++i) {
      SpawnJob(
          pool.get_executor(), wg,
          uploader.uploadWithRetry(ctx, dir + "/E-" + std::to_string(i) + ".pdf", url, "k", send));
    }
    while (attempted.load() < jobs) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The count rises inside the sender, before the job has entered its wait; this pause lets the
    // last ones get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.counters["threads"] = static_cast<double>(StatusField("Threads"));
    // Live heap per waiting job, and resident memory once freed pages of the
    // finished first attempts went back to the system.
    state.counters["heap_bytes_per_job"] =
        static_cast<double>(mallinfo2().uordblks - heapBefore) / jobs;
    malloc_trim(0);
    state.counters["rss_kib_added"] = static_cast<double>(StatusField("VmRSS") - rssBefore);
    const auto start = std::chrono::steady_clock::now();
    ctx.CancelForSignal(SIGTERM);
    wg.Wait();
    state.counters["shutdown_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    pool.join();
  }
  UploadInitialDelay = std::chrono::seconds(1);
  std::filesystem::remove_all(dir);
}
// One iteration is enough, as the results are in the counters, which are assigned and not summed
// over iterations.
BENCHMARK(BM_JobsWaitingInBackoff)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tavel

int main(int argc, char** argv) {
  const pid_t server = tavel::StartServer();  // before any thread exists
  const int devnull = open("/dev/null", O_WRONLY);
  // Keeps log lines, such as those about failed uploads, out of the benchmark's output.
  tavel::logger().SetOutput(devnull);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The server loops forever, so it has to be killed; waitpid then reaps it.
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return 0;
}
