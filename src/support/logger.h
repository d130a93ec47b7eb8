#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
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

// Structured records, one line each on a file descriptor (standard output
// by default): time, level, msg, then the attributes in the order given.
// Safe to call from any thread: a record is formatted first, then written
// whole by one thread at a time, so lines never interleave. Records logged
// while another thread is writing are written by that thread, together, in
// its next write: a burst costs fewer system calls and no thread sleeps on a
// lock held across a write. A failed write is ignored. Records below the
// threshold are dropped unformatted.
class Logger {
 public:
  using Clock = std::chrono::system_clock;

  explicit Logger(int fd = 1) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetOutput(int fd);
  void SetThreshold(LogLevel level);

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

  // The whole line of one record, line feed included; `time` in the
  // process's local zone.
  static std::string Format(Clock::time_point time, LogLevel level, std::string_view msg,
                            std::initializer_list<LogAttr> attrs);

 private:
  std::mutex mu_;
  int fd_;
  bool writing_ = false;  // a thread is writing, and takes `pending_` too
  std::string pending_;
  // Signalled when `pending_` is taken and when the writing ends.
  std::condition_variable drained_;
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

// "2025-03-14T09:26:53.589+01:00": local time, milliseconds cut off, "Z"
// for a zero offset.
void AppendLogTime(std::string& out, Logger::Clock::time_point time);

}  // namespace tavel
