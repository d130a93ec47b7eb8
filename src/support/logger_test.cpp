#include "support/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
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

// A console line shows a name with the escapes of a record, unquoted.
TEST(LogText, EscapedForALineWithoutQuotes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"/q/alarm.json", "/q/alarm.json"},
      {"a\nlevel=ERROR msg=\"forged\"", "a\\nlevel=ERROR msg=\"forged\""},
      {"cr\r\x01\x7F", "cr\\r\\x01\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"bad\xFF Löschzug", "bad\\xff Löschzug"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLine(c.in), c.out) << c.in;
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

TEST(LogRecord, TheSecretIsMaskedInEveryTextValue) {
  Logger::SetSecret("k3y/9");
  const std::string line =
      Logger::Format(Logger::Clock::now(), LogLevel::kError, "m n",
                     {{"body", "echo: Authorization: Bearer k3y/9"},
                      {"error", Error("Put \"http://h/?t=k3y\\/9\": connection refused")},
                      {"file", "/srv/json/alarm.json"}});
  Logger::SetSecret("");
  EXPECT_EQ(line.substr(line.find(" level=")),
            " level=ERROR msg=\"m n\" body=\"echo: Authorization: Bearer ********\" "
            "error=\"Put \\\"http://h/?t=********\\\": connection refused\" "
            "file=/srv/json/alarm.json\n");
  EXPECT_NE(Logger::Format(Logger::Clock::now(), LogLevel::kInfo, "m n", {{"body", "k3y/9"}})
                .find("body=k3y/9"),
            std::string::npos);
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

// A pipe for a logger to write to, with a small buffer so that it fills
// after a few records, and helpers to read what arrived.
class LogPipe {
 public:
  LogPipe() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    capacity_ = fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    EXPECT_GT(capacity_, 0);
  }
  LogPipe(const LogPipe&) = delete;
  LogPipe& operator=(const LogPipe&) = delete;
  ~LogPipe() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  int in() const { return fds_[1]; }
  int out() const { return fds_[0]; }
  int capacity() const { return capacity_; }
  // "<device>:<inode>", as the service manager names a stream.
  std::string Stream() const {
    struct stat st {};
    EXPECT_EQ(fstat(fds_[1], &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  void CloseIn() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  // Blocks until the pipe holds as much as it can: a blocking write of more
  // is then stuck.
  void WaitUntilFull() const {
    for (int queued = 0; queued < capacity_;) {
      ASSERT_EQ(ioctl(fds_[1], FIONREAD, &queued), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Reads until a line containing `needle` has arrived; what came, whole.
  std::string ReadThrough(std::string_view needle) {
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) {
      got_.append(buf, static_cast<std::size_t>(n));
      const std::size_t at = got_.find(needle);
      if (at != std::string::npos && got_.find('\n', at) != std::string::npos) break;
    }
    return got_;
  }
  // Reads until every writer has closed the pipe.
  std::string ReadAll() {
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) {
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }

 private:
  int fds_[2] = {-1, -1};
  int capacity_ = 0;
  std::string got_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The number in `key=` of a line, or -1.
long Number(const std::string& line, std::string_view key) {
  const std::size_t at = line.find(" " + std::string(key) + "=");
  return at == std::string::npos ? -1
                                 : std::strtol(line.c_str() + at + key.size() + 2, nullptr, 10);
}

// One record of each level, written by a logger with JOURNAL_STREAM set to
// `stream` (unset for nullptr).
std::vector<std::string> OneOfEachLevel(LogPipe& pipe, const char* stream) {
  if (stream != nullptr) {
    setenv("JOURNAL_STREAM", stream, 1);
  } else {
    unsetenv("JOURNAL_STREAM");
  }
  {
    Logger log(pipe.in());
    unsetenv("JOURNAL_STREAM");
    log.SetThreshold(LogLevel::kDebug);
    for (LogLevel level : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError})
      log.Log(level, "m n", {{"file", "a.json"}});
  }
  pipe.CloseIn();
  return Lines(pipe.ReadAll());
}

TEST(JournalStream, EachLineBeginsWithItsPriorityWhenTheOutputIsTheJournal) {
  LogPipe pipe;
  const std::vector<std::string> lines = OneOfEachLevel(pipe, pipe.Stream().c_str());
  const std::string_view expected[][2] = {
      {"<7>", "DEBUG"}, {"<6>", "INFO"}, {"<4>", "WARN"}, {"<3>", "ERROR"}};
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(lines[i].starts_with(std::string(expected[i][0]) + "time=")) << lines[i];
    EXPECT_TRUE(
        lines[i].ends_with(" level=" + std::string(expected[i][1]) + " msg=\"m n\" file=a.json"))
        << lines[i];
  }
}

TEST(JournalStream, LinesAreUnchangedWhenTheVariableNamesAnotherStream) {
  LogPipe other;
  struct stat st {};
  ASSERT_EQ(fstat(other.in(), &st), 0);
  const std::string wrongInode = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  const std::string cases[] = {other.Stream(), wrongInode, "", "garbage", other.Stream() + "x"};
  for (const std::string& stream : cases) {
    LogPipe pipe;
    for (const std::string& line : OneOfEachLevel(pipe, stream.c_str()))
      EXPECT_TRUE(line.starts_with("time=")) << stream << ": " << line;
  }
  LogPipe unset;
  for (const std::string& line : OneOfEachLevel(unset, nullptr))
    EXPECT_TRUE(line.starts_with("time=")) << line;
}

// The review's program: an ERROR record logged while another thread is
// stuck writing to a full pipe, then abort(). The record must be in the
// output, whether the logger waits for its output or drops.
TEST(LogRecord, AnErrorRecordIsWrittenBeforeAnAbortThatFollowsIt) {
  for (WhenStalled whenStalled : {WhenStalled::kWait, WhenStalled::kDrop}) {
    LogPipe pipe;
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      Logger log(pipe.in(), whenStalled);
      std::thread big([&] { log.Info("big", {{"pad", std::string(4 * pipe.capacity(), 'x')}}); });
      pipe.WaitUntilFull();
      [[maybe_unused]] ssize_t n = write(ready[1], "!", 1);
      log.Error("Upload failed", {{"file", "a.json"}});
      std::abort();
    }
    close(ready[1]);
    pipe.CloseIn();
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // The child hands its record over meanwhile; only then does the pipe
    // take the big record that holds the thread writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string got = pipe.ReadAll();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_NE(got.find(" level=ERROR msg=\"Upload failed\" file=a.json\n"), std::string::npos)
        << (whenStalled == WhenStalled::kWait ? "waits" : "drops");
  }
}

// A logger that drops, on a pipe that nobody reads: logging goes on without
// waiting, records past the backlog are counted, and once the pipe is read
// again the backlog arrives whole and in order, then one WARN record with
// the number dropped, then the records that follow.
TEST(LogRecord, AStalledPipeDropsAndCountsRecordsInsteadOfHoldingTheLoggerBack) {
  LogPipe pipe;
  Logger log(pipe.in(), WhenStalled::kDrop);
  const std::string pad(200, 'x');
  constexpr int kRecords = 3000;  // far more than the pipe and the backlog hold
  for (int i = 0; i < kRecords; ++i) log.Info("record", {{"n", i}, {"pad", pad}});
  const std::vector<std::string> lines = Lines(pipe.ReadThrough("msg=\"Log records dropped"));
  log.Info("after the stall");
  const std::string after = pipe.ReadThrough("after the stall");

  ASSERT_GE(lines.size(), 2u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(Number(lines[i], "n"), static_cast<long>(i)) << lines[i];
    ASSERT_TRUE(lines[i].ends_with(" pad=" + pad)) << lines[i];
  }
  EXPECT_NE(
      lines.back().find(" level=WARN msg=\"Log records dropped: the output did not take them\""),
      std::string::npos);
  EXPECT_EQ(Number(lines.back(), "count"), kRecords - static_cast<long>(lines.size() - 1));
  EXPECT_TRUE(Lines(after).back().ends_with(" level=INFO msg=\"after the stall\""));
}

// At the end of the process, records still waiting for a stalled reader
// are written or counted: the backlog goes out as far as the output takes
// it (a pipe is made large enough), and one WARN record with the count of
// the rest, and of those dropped before, ends the output. On a pipe and on
// a socket, a reader that comes back afterwards finds every record it
// missed accounted for.
TEST(LogRecord, AtTheEndEveryRecordIsWrittenOrCounted) {
  for (const bool socket : {false, true}) {
    int fds[2] = {-1, -1};  // [0] read, [1] written
    if (socket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    }
    auto log = std::make_unique<Logger>(fds[1], WhenStalled::kDrop);
    const std::string pad(200, 'x');
    constexpr long kRecords = 3000;  // more than the output and the backlog hold
    for (long i = 0; i < kRecords; ++i) log->Info("record", {{"n", i}, {"pad", pad}});
    log->Finish(std::chrono::milliseconds(200));
    std::string got;
    char buf[4096];
    while (got.find("msg=\"Log records dropped") == std::string::npos || !got.ends_with("\n")) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
    log.reset();
    close(fds[1]);
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    const std::vector<std::string> lines = Lines(got);
    ASSERT_GE(lines.size(), 2u);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      ASSERT_EQ(Number(lines[i], "n"), static_cast<long>(i)) << socket << lines[i];
      ASSERT_TRUE(lines[i].ends_with(" pad=" + pad)) << socket << lines[i];
    }
    EXPECT_NE(lines.back().find(" msg=\"Log records dropped: the output did not take them\""),
              std::string::npos)
        << socket;
    EXPECT_EQ(static_cast<long>(lines.size() - 1) + Number(lines.back(), "count"), kRecords)
        << socket;
  }
}

// Threads logging at once through a logger that drops, into a pipe read
// slowly: every line arrives whole, each thread's records in order, and
// every record is either written or counted in a notice before the next
// record written.
TEST(LogRecord, ConcurrentRecordsOnADroppingOutputAreWrittenOrCounted) {
  LogPipe pipe;
  Logger log(pipe.in(), WhenStalled::kDrop);
  constexpr int kThreads = 4;
  constexpr int kRecords = 3000;
  std::atomic<bool> ended = false;
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (int reads = 0; !ended; ++reads) {
      const ssize_t n = read(pipe.out(), buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
      const std::size_t end = got.find(" msg=end");
      ended = end != std::string::npos && got.find('\n', end) != std::string::npos;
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
  // Dropped while earlier records still are; the first one written ends.
  for (int tries = 0; !ended; ++tries) {
    log.Info("end", {{"try", tries}});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();

  std::vector<long> next(kThreads, 0);
  long written = 0;
  long counted = 0;
  for (const std::string& line : Lines(got)) {
    if (line.find(" msg=\"Log records dropped") != std::string::npos) {
      counted += Number(line, "count");
      continue;
    }
    ++written;
    if (line.find(" msg=end ") != std::string::npos) {
      EXPECT_EQ(written + counted, kThreads * kRecords + Number(line, "try") + 1);
      return;
    }
    const long t = Number(line, "thread");
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_GE(Number(line, "n"), next[t]) << line;
    ASSERT_TRUE(line.ends_with(" pad=" + padding)) << line;
    next[t] = Number(line, "n") + 1;
  }
  ADD_FAILURE() << "no end record";
}

}  // namespace
}  // namespace tavel
