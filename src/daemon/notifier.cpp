#include "daemon/notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "support/helper_thread.h"

namespace tavel {

namespace {

// A bound on our own queue, far above what a burst of ten thousand files
// produces, so that a consumer that stopped taking messages cannot grow the
// process without limit.
constexpr std::size_t kMaxQueued = 256 * 1024;

// Room for many records per read().
constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kMaxRecord = sizeof(inotify_event) + NAME_MAX + 1;

static_assert(Notifier::kWatchMask == (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF));

Error SysError(std::string_view op, int errnum) {
  std::string text(op);
  text.append(": ").append(ErrnoText(errnum));
  return Error::FromErrno(std::move(text), errnum);
}

std::uint32_t OpsOf(std::uint32_t mask) {
  std::uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kOpCreate;
  if (mask & IN_MODIFY) ops |= kOpWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kOpRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kOpRename;
  if (mask & IN_ATTRIB) ops |= kOpChmod;
  return ops;
}

void Signal(int eventfd_fd) {
  const std::uint64_t one = 1;
  // A full counter or an interrupted call still leaves the fd readable.
  [[maybe_unused]] ssize_t n = ::write(eventfd_fd, &one, sizeof one);
}

void Drain(int eventfd_fd) {
  std::uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(eventfd_fd, &value, sizeof value);
}

}  // namespace

Result<std::unique_ptr<Notifier>> Notifier::Create() {
  const int in_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in_fd < 0) return SysError("inotify_init1", errno);
  const int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0) {
    const int err = errno;
    ::close(in_fd);
    return SysError("eventfd", err);
  }
  const int ready_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ready_fd < 0) {
    const int err = errno;
    ::close(in_fd);
    ::close(stop_fd);
    return SysError("eventfd", err);
  }
  std::unique_ptr<Notifier> n(new Notifier(in_fd, stop_fd, ready_fd));
  Result<std::thread> reader = StartHelperThread([p = n.get()] { p->ReadLoop(); });
  if (!reader.ok()) return Error::Wrap("start notifier reader", std::move(reader).error());
  n->reader_ = std::move(reader).value();
  return n;
}

Notifier::Notifier(int inotify_fd, int stop_fd, int ready_fd)
    : inotify_fd_(inotify_fd), stop_fd_(stop_fd), ready_fd_(ready_fd) {}

Notifier::~Notifier() {
  Close();
  ::close(stop_fd_);
  ::close(ready_fd_);
}

Status Notifier::Add(const std::string& dir) {
  std::lock_guard lock(watches_mu_);
  {
    std::lock_guard close_lock(close_mu_);
    if (closed_) return Error("inotify_add_watch " + dir + ": notifier is closed");
  }
  const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kWatchMask);
  if (wd < 0) return PosixError("inotify_add_watch", dir, errno);
  watches_[wd] = dir;
  return OkStatus();
}

std::size_t Notifier::WatchCount() {
  std::lock_guard lock(watches_mu_);
  return watches_.size();
}

void Notifier::Close() {
  {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  Signal(stop_fd_);
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lock(watches_mu_);
    ::close(inotify_fd_);
    watches_.clear();
  }
  std::lock_guard lock(mu_);
  queue_.clear();
  ended_ = true;
  UpdateReadyLocked();
  cv_.notify_all();
}

NotifierMessage Notifier::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_ || !queue_.empty(); });
  if (queue_.empty()) return NotifierEnded{};
  NotifierMessage m = std::move(queue_.front());
  queue_.pop_front();
  UpdateReadyLocked();
  return m;
}

std::optional<NotifierMessage> Notifier::TryNext() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    if (ended_) return NotifierEnded{};
    return std::nullopt;
  }
  NotifierMessage m = std::move(queue_.front());
  queue_.pop_front();
  UpdateReadyLocked();
  return m;
}

void Notifier::UpdateReadyLocked() {
  const bool ready = ended_ || !queue_.empty();
  if (ready && !ready_signalled_) Signal(ready_fd_);
  if (!ready && ready_signalled_) Drain(ready_fd_);
  ready_signalled_ = ready;
}

void Notifier::ReadLoop() {
  alignas(struct inotify_event) char buf[kReadBuffer];
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  std::deque<NotifierMessage> batch;
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      PublishError(SysError("poll inotify", errno));
      // Do not spin on a failure that repeats; Close still wakes us.
      if (::poll(&fds[1], 1, 1000) > 0) return;
      continue;
    }
    if (fds[1].revents != 0) return;
    // Take everything the kernel holds before publishing, so that its
    // queue is empty again as soon as possible.
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        Publish(batch);
        PublishError(SysError("read inotify", errno));
        if (::poll(&fds[1], 1, 1000) > 0) return;
        break;
      }
      if (n == 0) break;
      Translate(buf, static_cast<std::size_t>(n), batch);
      if (batch.size() >= 4096) Publish(batch);
      // Room was left for another record: the kernel gave all it had, and
      // the next poll tells of anything new without a read that finds
      // nothing.
      if (static_cast<std::size_t>(n) <= sizeof buf - kMaxRecord) break;
    }
    Publish(batch);
  }
}

void Notifier::Translate(const char* buf, std::size_t len, std::deque<NotifierMessage>& out) {
  std::lock_guard lock(watches_mu_);
  for (std::size_t off = 0; off + sizeof(inotify_event) <= len;) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* name = buf + off + sizeof ev;
    const std::size_t name_len = ::strnlen(name, ev.len);
    off += sizeof ev + ev.len;

    if (ev.mask & IN_Q_OVERFLOW) {
      out.emplace_back(Error("inotify: kernel event queue overflowed, events were lost"));
      continue;
    }
    auto it = watches_.find(ev.wd);
    if (it == watches_.end()) continue;  // a watch we dropped already
    if (const std::uint32_t ops = OpsOf(ev.mask); ops != 0) {
      std::string path = it->second;
      if (name_len > 0) path.append("/").append(name, name_len);
      out.emplace_back(NotifierEvent{std::move(path), ops});
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
      // A moved directory keeps its kernel watch; end it so that no events
      // arrive under a name the directory no longer has.
      if (!(ev.mask & IN_IGNORED)) ::inotify_rm_watch(inotify_fd_, ev.wd);
      watches_.erase(it);
    }
  }
}

void Notifier::Publish(std::deque<NotifierMessage>& batch) {
  if (batch.empty()) return;
  std::lock_guard lock(mu_);
  if (ended_) {
    batch.clear();
    return;
  }
  for (NotifierMessage& m : batch) {
    // The kernel merges an event with an identical one just before it; do
    // the same across reads, which keeps a large file's writes cheap.
    if (!queue_.empty() && std::holds_alternative<NotifierEvent>(m) &&
        std::holds_alternative<NotifierEvent>(queue_.back()) &&
        std::get<NotifierEvent>(queue_.back()) == std::get<NotifierEvent>(m)) {
      continue;
    }
    if (queue_.size() >= kMaxQueued) {
      if (!overflowed_) {
        queue_.emplace_back(Error("notifier: event queue full, events were lost"));
        overflowed_ = true;
      }
      continue;
    }
    overflowed_ = false;
    queue_.push_back(std::move(m));
  }
  batch.clear();
  UpdateReadyLocked();
  cv_.notify_one();
}

void Notifier::PublishError(Error error) {
  std::deque<NotifierMessage> one;
  one.emplace_back(std::move(error));
  Publish(one);
}

}  // namespace tavel
