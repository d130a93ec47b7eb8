#include "support/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

namespace tavel {
namespace {

std::string Text(std::string_view in) {
  std::string out;
  AppendLogText(out, in);
  return out;
}

TEST(LogText, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"tab\there", "\"tab\\there\""},
      {"bell\a\v\f\r\n", "\"bell\\a\\v\\f\\r\\n\""},
      {"ctl\x01", "\"ctl\\x01\""},
      {"del\x7F", "del\x7F"},
      {"del\x7F ", "\"del\\x7f \""},
      {"Löschzug", "Löschzug"},
      {"nbsp\u00A0x", "\"nbsp\\u00a0x\""},
      {"zwsp\u200B", "\"zwsp\\u200b\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"/srv/alarm/json", "/srv/alarm/json"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.in), c.out) << c.in;
}

TEST(LogRecord, FieldsInOrderWithRepeatedKeys) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const auto t = Logger::Clock::from_time_t(1741940813) + std::chrono::microseconds(589999);
  EXPECT_EQ(Logger::Format(t, LogLevel::kInfo, "File watcher started",
                           {{"dir", "/srv/alarm/json"}, {"dir", "/srv/alarm/pdf"}}),
            "time=2025-03-14T09:26:53.589+01:00 level=INFO msg=\"File watcher started\" "
            "dir=/srv/alarm/json dir=/srv/alarm/pdf\n");
  EXPECT_EQ(Logger::Format(t, LogLevel::kWarn, "x y", {{"attempt", 3}, {"error", Error("a: b")}}),
            "time=2025-03-14T09:26:53.589+01:00 level=WARN msg=\"x y\" attempt=3 error=\"a: b\"\n");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Logger::Format(t, LogLevel::kError, "m n", {}),
            "time=2025-03-14T08:26:53.589Z level=ERROR msg=\"m n\"\n");
  setenv("TZ", "America/St_Johns", 1);  // a negative offset with minutes
  tzset();
  EXPECT_EQ(Logger::Format(t, LogLevel::kDebug, "m n", {}).substr(0, 34),
            "time=2025-03-14T05:56:53.589-02:30");
  unsetenv("TZ");
  tzset();
}

TEST(LogRecord, DebugIsFilteredAndLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger log(fds[1]);
  log.Debug("hidden record");
  log.Info("shown record", {{"file", "a b"}});
  close(fds[1]);
  char buf[512];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  const std::string out(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("level=INFO msg=\"shown record\" file=\"a b\"\n"), std::string::npos);
}

// Threads logging at once into a pipe read slowly: writes block, records
// pile up behind the thread writing (past the limit of what may wait), and
// still every record arrives once, whole, in its thread's order, and all of
// them before a switch of output that follows.
TEST(LogRecord, ConcurrentRecordsArriveWholeOnceAndInOrder) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Logger log(fds[1]);
  constexpr int kThreads = 4;
  constexpr int kRecords = 3000;
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (int reads = 0;; ++reads) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
      if (reads % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> writers;
  const std::string padding(100, 'x');
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i)
        log.Info("record", {{"thread", t}, {"n", i}, {"pad", padding}});
    });
  }
  for (std::thread& w : writers) w.join();
  log.SetOutput(-1);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::vector<int> next(kThreads, 0);
  std::istringstream lines(got);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    int t = -1;
    int n = -1;
    const std::size_t at = line.find(" msg=record thread=");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + at, " msg=record thread=%d n=%d", &t, &n), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(n, next[t]) << line;
    ASSERT_TRUE(line.ends_with(" pad=" + padding)) << line;
    ++next[t];
  }
  EXPECT_EQ(count, kThreads * kRecords);
}

// A record handed to the thread writing still goes to the output it was
// logged for, when the output is switched before that thread got to it.
TEST(LogRecord, ASwitchOfOutputWaitsForRecordsAlreadyLogged) {
  int first[2];
  int second[2];
  ASSERT_EQ(pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(second, O_CLOEXEC | O_NONBLOCK), 0);
  const int capacity = fcntl(first[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  Logger log(first[1]);
  // Larger than the pipe: its write blocks until the pipe is read.
  std::thread blocked([&] { log.Info("big", {{"pad", std::string(2 * capacity, 'x')}}); });
  for (int queued = 0; queued < capacity;) {
    ASSERT_EQ(ioctl(first[0], FIONREAD, &queued), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  log.Info("mine");  // taken by the blocked thread
  std::thread switcher([&] { log.SetOutput(second[1]); });
  // Drain the big record; its thread then writes what it was handed.
  std::string got;
  char buf[4096];
  for (ssize_t n;
       got.find("x\n") == std::string::npos && (n = read(first[0], buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  blocked.join();
  switcher.join();
  ASSERT_EQ(fcntl(first[0], F_SETFL, O_NONBLOCK), 0);
  for (ssize_t n; (n = read(first[0], buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(got.find("msg=mine\n"), std::string::npos);
  EXPECT_EQ(read(second[0], buf, sizeof buf), -1);  // nothing went to the new output
  for (int fd : {first[0], first[1], second[0], second[1]}) close(fd);
}

}  // namespace
}  // namespace tavel
