#include "support/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

#include "support/unicode.h"

namespace tavel {

namespace {

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kOff:
      break;
  }
  return "INFO";
}

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    const unicode::Decoded d = unicode::DecodeUtf8(text, i);
    if (!d.valid || unicode::IsWhiteSpace(d.cp) || !unicode::IsPrintable(d.cp)) return true;
    i += d.len;
  }
  return false;
}

void AppendHex(std::string& out, char prefix, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

void AppendQuotedLogText(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            AppendHex(out, 'x', b, 2);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const unicode::Decoded d = unicode::DecodeUtf8(text, i);
    if (!d.valid) {
      AppendHex(out, 'x', b, 2);
    } else if (unicode::IsPrintable(d.cp)) {
      out.append(text.substr(i, d.len));
    } else if (d.cp < 0x10000) {
      AppendHex(out, 'u', d.cp, 4);
    } else {
      AppendHex(out, 'U', d.cp, 8);
    }
    i += d.len;
  }
  out.push_back('"');
}

void AppendDigits(std::string& out, long value, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out.push_back('0');
  out.append(buf, end);
}

}  // namespace

void AppendLogText(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    AppendQuotedLogText(out, text);
  } else {
    out.append(text);
  }
}

void AppendLogTime(std::string& out, Logger::Clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  const auto secs = floor<seconds>(since_epoch);
  const long millis = static_cast<long>(duration_cast<milliseconds>(since_epoch - secs).count());
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  AppendDigits(out, tm.tm_year + 1900L, 4);
  out.push_back('-');
  AppendDigits(out, tm.tm_mon + 1L, 2);
  out.push_back('-');
  AppendDigits(out, tm.tm_mday, 2);
  out.push_back('T');
  AppendDigits(out, tm.tm_hour, 2);
  out.push_back(':');
  AppendDigits(out, tm.tm_min, 2);
  out.push_back(':');
  AppendDigits(out, tm.tm_sec, 2);
  out.push_back('.');
  AppendDigits(out, millis, 3);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  if (offset < 0) offset = -offset;
  AppendDigits(out, offset / 3600, 2);
  out.push_back(':');
  AppendDigits(out, (offset % 3600) / 60, 2);
}

std::string Logger::Format(Clock::time_point time, LogLevel level, std::string_view msg,
                           std::initializer_list<LogAttr> attrs) {
  // Room for the usual record in one allocation: quoting rarely adds more.
  std::size_t size = 64 + msg.size();
  for (const LogAttr& attr : attrs) {
    const auto* text = std::get_if<std::string_view>(&attr.value);
    size += 8 + attr.key.size() + (text != nullptr ? text->size() : 20);
  }
  std::string line;
  line.reserve(size);
  line.append("time=");
  AppendLogTime(line, time);
  line.append(" level=").append(LevelName(level)).append(" msg=");
  AppendLogText(line, msg);
  for (const LogAttr& attr : attrs) {
    line.push_back(' ');
    AppendLogText(line, attr.key);
    line.push_back('=');
    if (const auto* number = std::get_if<std::int64_t>(&attr.value)) {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *number);
      line.append(buf, end);
    } else {
      AppendLogText(line, std::get<std::string_view>(attr.value));
    }
  }
  line.push_back('\n');
  return line;
}

// Records waiting for the writing thread, at most: past it, a thread waits
// as it would for a lock, so a stuck journal holds the daemon back instead
// of filling its memory.
constexpr std::size_t kPendingLimit = 256 * 1024;

void Logger::SetOutput(int fd) {
  std::unique_lock lock(mu_);
  // Records taken before the switch go where they were meant to go.
  drained_.wait(lock, [this] { return !writing_; });
  fd_ = fd;
}

void Logger::SetThreshold(LogLevel level) { threshold_.store(level, std::memory_order_relaxed); }

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (level < threshold_.load(std::memory_order_relaxed)) return;
  std::string batch = Format(WallClockNow(), level, msg, attrs);
  std::unique_lock lock(mu_);
  drained_.wait(lock, [&] { return !writing_ || pending_.size() + batch.size() <= kPendingLimit; });
  if (writing_) {
    // The thread writing takes this record along with its next write, so no
    // thread waits out another's system call.
    pending_.append(batch);
    return;
  }
  writing_ = true;
  for (;;) {
    const int fd = fd_;
    lock.unlock();
    // One write per batch of whole records keeps lines whole; a short write
    // or a failure is deliberately not retried (the journal may be gone at
    // shutdown).
    ssize_t ignored;
    do {
      ignored = ::write(fd, batch.data(), batch.size());
    } while (ignored < 0 && errno == EINTR);
    batch.clear();
    lock.lock();
    if (pending_.empty()) break;
    batch.swap(pending_);
    drained_.notify_all();  // no system call while nobody waits
  }
  writing_ = false;
  drained_.notify_all();
}

Logger::Clock::time_point WallClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Logger::Clock::time_point(std::chrono::duration_cast<Logger::Clock::duration>(
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

Logger& logger() {
  static Logger instance;
  return instance;
}

}  // namespace tavel
