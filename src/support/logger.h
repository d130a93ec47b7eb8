#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "support/error.h"

namespace tavel {

// kOff as a threshold drops every record.
enum class LogLevel { kDebug, kInfo, kWarn, kError, kOff };

// One attribute of a record. Holds views: build it in the logging call's
// argument list so the viewed text outlives the call.
struct LogAttr {
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  LogAttr(std::string_view k, const Error& e) : key(k), value(std::string_view(e.text())) {}
  template <std::integral I>
  LogAttr(std::string_view k, I v) : key(k), value(static_cast<std::int64_t>(v)) {}

  std::string_view key;
  std::variant<std::string_view, std::int64_t> value;
};

// What a logger does with records its output does not take.
enum class WhenStalled {
  // The logging thread waits: nothing is lost (a command's own records).
  kWait,
  // On a pipe or socket, records are held back up to a limit, then dropped
  // and counted; no logging thread waits for the reader (the daemon's
  // records). Files and terminals still wait.
  kDrop,
};

// Structured records, one line each on a file descriptor (standard output
// by default): time, level, msg, then the attributes in the order given;
// each line begins with its syslog priority ("<3>" for ERROR) when the
// output is the journal's stream, which takes the level from it and keeps
// the rest. Safe to call from any thread: a record is formatted first, then
// written whole by one thread at a time, so lines never interleave. Records
// logged while another thread is writing are written by that thread,
// together, in its next write: a burst costs fewer system calls and no
// thread sleeps on a lock held across a write. An ERROR record has reached
// the kernel when Log returns, unless a dropping output is stalled (then it
// waits up to half a second, once per stall). A failed write is ignored.
// Records below the threshold are dropped unformatted. Text values that
// carry the process's secret (SetSecret) are written with it masked.
//
// A dropping output is written without blocking. When it refuses bytes,
// they and the records that follow wait in a backlog that a helper thread,
// started at the first stall, writes as soon as the output takes them
// again; past the backlog's limit records are dropped and counted, and a
// WARN record says how many before the next one that is written.
class Logger {
 public:
  using Clock = std::chrono::system_clock;

  explicit Logger(int fd = 1, WhenStalled whenStalled = WhenStalled::kWait);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // Records already logged go to the old output first; a stalled backlog
  // of a dropping output is dropped and counted instead.
  void SetOutput(int fd);

  // For the end of the process: writes the backlog of a stalled output, as
  // much of it as the output takes within `within` (a pipe is first made
  // large enough to hold it, where the system allows), and ends what could
  // not be written, with the records dropped before, by one WARN record
  // "Log records dropped: the output did not take them" with their `count`.
  // Every record is then written or counted. Records logged afterwards are
  // handled as before.
  void Finish(std::chrono::milliseconds within = std::chrono::seconds(1));
  void SetThreshold(LogLevel level);

  // The text that no record of any Logger in this process may show: the
  // API key, set as soon as the configuration is read. Every text value
  // of a record (never the message or a key, which are the program's own)
  // is written with it masked, whatever it came from: an answer's body,
  // an error that quotes a URL. "" masks nothing. Safe from any thread.
  static void SetSecret(std::string secret);
  // `text` as a record would show it, the secret masked: for what the
  // daemon writes elsewhere (the figures file that `health` shows).
  static std::string WithoutSecret(std::string text);

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kError, msg, attrs);
  }

  // The whole line of one record, line feed included, without a priority;
  // `time` in the process's local zone.
  static std::string Format(Clock::time_point time, LogLevel level, std::string_view msg,
                            std::initializer_list<LogAttr> attrs);

 private:
  struct Flusher;

  // All below with `mu_` held.
  void useOutput(int fd);
  void releaseOutput();
  void append(LogLevel level, std::string_view line);
  void queueDropNotice();
  // Writes `pending_` as the thread holding the writer role: all of it,
  // or, on a dropping output, what the output takes without blocking.
  void writePending(std::unique_lock<std::mutex>& lock);
  static std::size_t put(int out, bool drops, bool socket, std::string_view bytes);
  void startFlusher();
  void makeRoomInPipe(std::size_t bytes);
  void runFlusher();

  const WhenStalled whenStalled_;
  std::mutex mu_;
  int fd_ = -1;
  int out_ = -1;               // written: `fd_`, or a non-blocking opening of its pipe
  bool ownOut_ = false;        // `out_` is that opening, closed with the output
  bool drops_ = false;         // `out_` never blocks; records may be dropped
  bool socket_ = false;        // `out_` is a socket: sent with MSG_DONTWAIT
  bool journal_ = false;       // lines carry their priority
  bool writing_ = false;       // a thread holds the writer role, and takes `pending_` too
  std::string pending_;        // bytes not yet written; may start inside a line
  std::string batch_;          // the writer's buffer, kept for its capacity
  std::uint64_t queued_ = 0;   // bytes ever put into `pending_`
  std::uint64_t written_ = 0;  // bytes ever taken out of it, written or failed
  // Records dropped since the last notice; while any are, every record is,
  // so that the notice stands where the gap is.
  std::uint64_t dropped_ = 0;
  bool stalled_ = false;         // the output refused bytes still pending
  bool midLine_ = false;         // `pending_` begins inside a line partly written
  bool errorWaitSpent_ = false;  // an ERROR record waited out this stall
  bool stopping_ = false;
  std::unique_ptr<Flusher> flusher_;
  // Signalled when the writer role is released, when bytes are written and
  // when a stall begins.
  std::condition_variable changed_;
  // Read without the lock: a record below it (the debouncer writes two per
  // file) costs no lock at all.
  std::atomic<LogLevel> threshold_{LogLevel::kInfo};
};

// The time now, read from the C library rather than the C++ runtime: the
// 32-bit Raspberry Pi build is made with a 64-bit time_t, which the
// runtime's system_clock, built by the distribution with the old 32-bit
// one, does not have, and would wrap in 2038.
Logger::Clock::time_point WallClockNow();

// The process-wide logger.
Logger& logger();

// Appends `text` as a record's key or text value: bare when it needs no
// quotes, else quoted with \" \\ \a \b \f \n \r \t \v and \xNN escapes.
void AppendLogText(std::string& out, std::string_view text);

// `text` with the escapes of a quoted record value (\\ \a \b \f \n \r \t \v,
// \xNN for other control bytes and bytes that are not UTF-8), without the
// quotes: a name printed on a console line can then neither end the line
// nor start another (in the journal, a forged record).
std::string EscapeForLine(std::string_view text);

// Whether `fd` is the stream the service manager connected to the journal.
bool IsJournalOutput(int fd);

// "2025-03-14T09:26:53.589+01:00": local time, milliseconds cut off, "Z"
// for a zero offset.
void AppendLogTime(std::string& out, Logger::Clock::time_point time);

}  // namespace tavel
