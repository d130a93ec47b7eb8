#include "support/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "support/event_fd.h"
#include "support/helper_thread.h"
#include "support/secret_mask.h"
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

// The escapes of a quoted text; `quotes`: between double quotes, which are
// escaped inside.
void AppendEscapedLogText(std::string& out, std::string_view text, bool quotes) {
  if (quotes) out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out.append(quotes ? "\\\"" : "\"");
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
  if (quotes) out.push_back('"');
}

void AppendQuotedLogText(std::string& out, std::string_view text) {
  AppendEscapedLogText(out, text, true);
}

void AppendDigits(std::string& out, long value, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out.push_back('0');
  out.append(buf, end);
}

// Never destroyed, like the process-wide logger: a thread may still be
// formatting a record while the process exits.
std::atomic<std::shared_ptr<const std::string>>& recordSecret() {
  static auto* const secret = new std::atomic<std::shared_ptr<const std::string>>();
  return *secret;
}

}  // namespace

std::string EscapeForLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedLogText(out, text, false);
  return out;
}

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
  const std::shared_ptr<const std::string> secret = recordSecret().load();
  for (const LogAttr& attr : attrs) {
    line.push_back(' ');
    AppendLogText(line, attr.key);
    line.push_back('=');
    if (const auto* number = std::get_if<std::int64_t>(&attr.value)) {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *number);
      line.append(buf, end);
    } else if (const std::string_view text = std::get<std::string_view>(attr.value);
               secret && CarriesSecret(text, *secret)) {
      AppendLogText(line, MaskSecret(std::string(text), *secret));
    } else {
      AppendLogText(line, text);
    }
  }
  line.push_back('\n');
  return line;
}

namespace {

// Bytes waiting for the writing thread, at most: past it, on an output that
// waits, a logging thread waits as it would for a lock, so a stuck output
// holds the process back instead of filling its memory; on one that drops,
// records are dropped.
constexpr std::size_t kPendingLimit = 256 * 1024;

// How long an ERROR record waits for a stalled output that drops, once per
// stall: a journal that lags a moment still gets it before the process can
// go down, a journal that is stuck holds no thread back for long.
constexpr std::chrono::milliseconds kErrorWait{500};

std::string_view Priority(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "<7>";
    case LogLevel::kInfo:
      return "<6>";
    case LogLevel::kWarn:
      return "<4>";
    case LogLevel::kError:
      return "<3>";
    case LogLevel::kOff:
      break;
  }
  return "<6>";
}

// Whether `st` is the stream that the service manager connected to the
// journal: it names it as "<device>:<inode>" in JOURNAL_STREAM, which a
// child whose output went elsewhere inherits all the same.
bool IsJournalStream(const struct stat& st) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  const std::string_view text(env);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const char* end = text.data() + text.size();
  const auto [deviceEnd, deviceError] = std::from_chars(text.data(), text.data() + colon, device);
  const auto [inodeEnd, inodeError] = std::from_chars(text.data() + colon + 1, end, inode);
  return deviceError == std::errc() && deviceEnd == text.data() + colon &&
         inodeError == std::errc() && inodeEnd == end && device == st.st_dev && inode == st.st_ino;
}

std::uint64_t CountRecords(std::string_view bytes) {
  const auto lines = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  return lines + (bytes.empty() || bytes.back() == '\n' ? 0 : 1);
}

}  // namespace

struct Logger::Flusher {
  EventFd wake;  // takes the thread out of its poll of the output
  std::thread thread;
};

Logger::Logger(int fd, WhenStalled whenStalled) : whenStalled_(whenStalled) { useOutput(fd); }

Logger::~Logger() {
  Flusher* flusher = nullptr;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return !writing_; });
    stopping_ = true;
    flusher = flusher_.get();
  }
  changed_.notify_all();
  if (flusher != nullptr) {
    flusher->wake.Signal();
    flusher->thread.join();
  }
  releaseOutput();
}

void Logger::useOutput(int fd) {
  fd_ = out_ = fd;
  ownOut_ = drops_ = socket_ = journal_ = false;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  journal_ = IsJournalStream(st);
  if (whenStalled_ != WhenStalled::kDrop) return;
  if (S_ISSOCK(st.st_mode)) {
    drops_ = socket_ = true;
  } else if (S_ISFIFO(st.st_mode)) {
    // An opening of our own of the same pipe can be non-blocking without
    // making the descriptor that we share with other processes so. Where
    // there is none (no /proc), the pipe is written as a file is.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own >= 0) {
      out_ = own;
      ownOut_ = drops_ = true;
    }
  }
}

void Logger::releaseOutput() {
  if (ownOut_) ::close(out_);
  ownOut_ = false;
}

void Logger::SetOutput(int fd) {
  std::unique_lock lock(mu_);
  // Records taken before the switch go where they were meant to go.
  changed_.wait(lock, [this] { return !writing_; });
  if (!pending_.empty()) {  // the backlog of a stalled output that drops
    dropped_ += CountRecords(pending_);
    written_ = queued_;
    pending_.clear();
  }
  stalled_ = errorWaitSpent_ = midLine_ = false;
  releaseOutput();
  useOutput(fd);
  if (flusher_) flusher_->wake.Signal();  // out of its poll of the old output
}

void Logger::makeRoomInPipe(std::size_t bytes) {
  if (!ownOut_) return;  // only a pipe is reopened as our own
  int queued = 0;
  if (::ioctl(out_, FIONREAD, &queued) != 0) queued = 0;
  const long wanted = static_cast<long>(bytes) + queued;
  const int size = ::fcntl(out_, F_GETPIPE_SZ);
  if (size < 0 || wanted <= size) return;
  // Past the system's limit the call fails and the pipe keeps its size.
  (void)::fcntl(out_, F_SETPIPE_SZ, static_cast<int>(std::min<long>(wanted, 1 << 24)));
}

void Logger::Finish(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::unique_lock lock(mu_);
  // Room for the backlog and the notice that may end it.
  if (stalled_) makeRoomInPipe(pending_.size() + 256);
  if (flusher_) {
    flusher_->wake.Signal();
  } else if (stalled_ && !writing_) {  // no helper thread could be had
    writing_ = true;
    writePending(lock);
  }
  changed_.wait_until(lock, deadline, [this] { return pending_.empty() && !writing_; });
  changed_.wait(lock, [this] { return !writing_; });
  if (pending_.empty() && dropped_ == 0) return;
  // What the output did not take: the line partly written is finished, so
  // that the notice starts a line of its own, and the records after it are
  // counted instead.
  std::size_t keep = 0;
  if (midLine_) {
    const std::size_t end = pending_.find('\n');
    keep = end == std::string::npos ? pending_.size() : end + 1;
  }
  const std::uint64_t lost = CountRecords(std::string_view(pending_).substr(keep));
  written_ += pending_.size() - keep;
  pending_.resize(keep);
  dropped_ += lost;
  const std::uint64_t count = dropped_;
  dropped_ = 0;
  append(LogLevel::kWarn,
         Format(WallClockNow(), LogLevel::kWarn,
                "Log records dropped: the output did not take them", {{"count", count}}));
  writing_ = true;
  writePending(lock);
}

void Logger::SetThreshold(LogLevel level) { threshold_.store(level, std::memory_order_relaxed); }

void Logger::SetSecret(std::string secret) {
  recordSecret().store(secret.empty() ? nullptr
                                      : std::make_shared<const std::string>(std::move(secret)));
}

std::string Logger::WithoutSecret(std::string text) {
  const std::shared_ptr<const std::string> secret = recordSecret().load();
  if (!secret) return text;
  return MaskSecret(std::move(text), *secret);
}

void Logger::append(LogLevel level, std::string_view line) {
  if (journal_) {
    pending_.append(Priority(level));
    queued_ += Priority(level).size();
  }
  pending_.append(line);
  queued_ += line.size();
}

void Logger::queueDropNotice() {
  if (dropped_ == 0 || !pending_.empty()) return;
  const std::uint64_t count = dropped_;
  dropped_ = 0;
  append(LogLevel::kWarn,
         Format(WallClockNow(), LogLevel::kWarn,
                "Log records dropped: the output did not take them", {{"count", count}}));
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (level < threshold_.load(std::memory_order_relaxed)) return;
  const std::string line = Format(WallClockNow(), level, msg, attrs);
  std::unique_lock lock(mu_);
  if (!drops_) {
    changed_.wait(lock,
                  [&] { return !writing_ || pending_.size() + line.size() <= kPendingLimit; });
  }
  queueDropNotice();
  if (drops_ && (dropped_ > 0 || pending_.size() + line.size() > kPendingLimit)) {
    ++dropped_;
    return;
  }
  append(level, line);
  const std::uint64_t end = queued_;
  // The thread writing takes this record along with its next write, so no
  // thread waits out another's system call; while the output is stalled
  // the flusher writes it.
  if (!writing_ && (!stalled_ || !flusher_)) {
    writing_ = true;
    writePending(lock);
  }
  if (level != LogLevel::kError || written_ >= end) return;
  // An ERROR record often comes right before the process goes down.
  if (!drops_) {
    changed_.wait(lock, [&] { return written_ >= end; });
  } else if (!errorWaitSpent_ &&
             !changed_.wait_for(lock, kErrorWait, [&] { return written_ >= end; })) {
    errorWaitSpent_ = true;
  }
}

void Logger::writePending(std::unique_lock<std::mutex>& lock) {
  while (!pending_.empty()) {
    batch_.swap(pending_);
    const int out = out_;
    const bool drops = drops_;
    const bool socket = socket_;
    lock.unlock();
    const std::size_t done = put(out, drops, socket, batch_);
    lock.lock();
    written_ += done;
    if (done > 0) midLine_ = batch_[done - 1] != '\n';
    if (done < batch_.size()) {
      // Refused: the rest goes first once the output takes bytes again.
      batch_.erase(0, done);
      batch_.append(pending_);
      pending_.swap(batch_);
      batch_.clear();
      stalled_ = true;
      startFlusher();
      break;
    }
    batch_.clear();
    queueDropNotice();
    changed_.notify_all();  // no system call while nobody waits
  }
  if (pending_.empty()) stalled_ = errorWaitSpent_ = false;
  writing_ = false;
  changed_.notify_all();
}

std::size_t Logger::put(int out, bool drops, bool socket, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        socket ? ::send(out, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL)
               : ::write(out, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (drops) return done;
      // Made non-blocking by someone else: wait as a blocking write would.
      pollfd ready{out, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else {
      // A failure is not retried: the journal may be gone at shutdown.
      return bytes.size();
    }
  }
  return done;
}

void Logger::startFlusher() {
  if (flusher_ || stopping_) return;
  auto flusher = std::make_unique<Flusher>();
  if (!flusher->wake.ok()) return;
  Result<std::thread> thread = StartHelperThread([this] { runFlusher(); });
  if (!thread.ok()) return;  // the next record's thread tries again
  flusher->thread = std::move(thread).value();
  flusher_ = std::move(flusher);
}

void Logger::runFlusher() {
  std::unique_lock lock(mu_);
  const EventFd& wake = flusher_->wake;
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || (stalled_ && !writing_); });
    if (stopping_) return;
    pollfd fds[2] = {{out_, POLLOUT, 0}, {wake.get(), POLLIN, 0}};
    lock.unlock();
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    wake.Drain();
    lock.lock();
    if (!stopping_ && stalled_ && !writing_ && fds[0].revents != 0 && fds[0].fd == out_) {
      writing_ = true;
      writePending(lock);
    }
  }
}

Logger::Clock::time_point WallClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Logger::Clock::time_point(std::chrono::duration_cast<Logger::Clock::duration>(
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

Logger& logger() {
  // Never destroyed: its flusher may still wait on a stalled output when
  // the process exits.
  static Logger* const instance = new Logger(STDOUT_FILENO, WhenStalled::kDrop);
  return *instance;
}

bool IsJournalOutput(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && IsJournalStream(st);
}

}  // namespace tavel
