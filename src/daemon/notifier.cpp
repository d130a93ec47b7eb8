#include "daemon/notifier.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "support/guarded_dirs.h"

namespace tavel {

namespace {

// Room for many records per read().
constexpr std::size_t kReadBuffer = 64 * 1024;
// With a 16-byte header and a NAME_MAX of 255 this is 272. ReadLocked therefore takes a read of at
// most 65536 - 272 = 65264 bytes as a sign that no record was held back for want of room.
constexpr std::size_t kMaxRecord = sizeof(inotify_event) + NAME_MAX + 1;

static_assert(Notifier::kWatchMask == (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF));
static_assert(Notifier::kCloseMask == IN_CLOSE_WRITE);

Error SysError(std::string_view op, int errnum) {
  std::string text(op);
  text.append(": ").append(ErrnoText(errnum));
  return Error::FromErrno(std::move(text), errnum);
}

const char* LostReason(std::uint32_t mask) {
  if (mask & IN_DELETE_SELF) return "deleted";
  if (mask & IN_MOVE_SELF) return "moved away";
  if (mask & IN_UNMOUNT) return "unmounted";
  return "watch removed";
}

std::uint32_t OpsOf(std::uint32_t mask, bool closes) {
  std::uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kOpCreate;
  if (closes && (mask & IN_MOVED_TO)) ops |= kOpMovedIn;
  if (closes && (mask & IN_CLOSE_WRITE)) ops |= kOpClose;
  if (mask & IN_MODIFY) ops |= kOpWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kOpRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kOpRename;
  if (mask & IN_ATTRIB) ops |= kOpChmod;
  return ops;
}

}  // namespace

Result<std::unique_ptr<Notifier>> Notifier::Create(bool closes) {
  const int in_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in_fd < 0) return SysError("inotify_init1", errno);
  // Owns the descriptors from here on: a failure below closes those made.
  std::unique_ptr<Notifier> n(new Notifier(in_fd, closes));
  if (!n->stop_.ok()) return SysError("eventfd", n->stop_.error());
  n->retry_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (n->retry_fd_ < 0) return SysError("timerfd_create", errno);
  n->ready_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (n->ready_fd_ < 0) return SysError("epoll_create1", errno);
  for (int fd : {in_fd, n->stop_.get(), n->retry_fd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(n->ready_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return SysError("epoll_ctl", errno);
  }
  return n;
}

Notifier::Notifier(int inotify_fd, bool closes) : inotify_fd_(inotify_fd), closes_(closes) {}

Notifier::~Notifier() {
  Close();
  ::close(inotify_fd_);
  // Still -1 when Create failed before making it.
  if (retry_fd_ >= 0) ::close(retry_fd_);
  if (ready_fd_ >= 0) ::close(ready_fd_);
}

Status Notifier::Add(const std::string& dir) { return AddWithMask(dir, Mask()); }

Status Notifier::AddNoFollow(const std::string& dir) {
  return AddWithMask(dir, Mask() | IN_DONT_FOLLOW | IN_ONLYDIR);
}

Status Notifier::AddWithMask(const std::string& dir, std::uint32_t mask) {
  std::lock_guard lock(mu_);
  return AddLocked(dir, dir, mask);
}

Status Notifier::AddLocked(const std::string& dir, const std::string& target, std::uint32_t mask) {
  if (closed_) return Error("inotify_add_watch " + dir + ": notifier is closed");
  const int wd = ::inotify_add_watch(inotify_fd_, target.c_str(), mask);
  if (wd < 0) return PosixError("inotify_add_watch", dir, errno);
  watches_[wd] = dir;
  return OkStatus();
}

Result<DirIdentity> Notifier::AddNoLinks(const std::string& dir) {
  Result<UniqueFd> fd = OpenDirNoLinks(dir, "inotify_add_watch");
  const int cause = fd.ok() ? 0 : fd.error().sys_errno();
  std::lock_guard lock(mu_);
  if (cause == EMFILE || cause == ENFILE) {
    // Not one descriptor to spare: by the path, its last element not
    // followed, and known as what stands there. Every file is still reached
    // without links (GuardedDirs), only this watch might be of a directory
    // put in its place a moment ago.
    if (Status added = AddLocked(dir, dir, Mask() | IN_ONLYDIR | IN_DONT_FOLLOW); !added.ok()) {
      return added.error();
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return PosixError("inotify_add_watch", dir, errno);
    return DirIdentity{st.st_dev, st.st_ino};
  }
  if (!fd.ok()) return fd.error();
  // /proc/self/fd/<n> leads to the open directory itself, not along its
  // path. (IN_DONT_FOLLOW would stop at that entry of /proc instead.)
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd->get());
  Status added = AddLocked(dir, byDescriptor, Mask() | IN_ONLYDIR);
  if (!added.ok() && added.error().sys_errno() == ENOENT && ::access("/proc/self/fd", X_OK) != 0) {
    // Without /proc: by the path, its last element not followed.
    added = AddLocked(dir, dir, Mask() | IN_ONLYDIR | IN_DONT_FOLLOW);
  }
  if (!added.ok()) return added.error();
  std::optional<DirIdentity> identity = IdentityOf(fd->get());
  if (!identity) return PosixError("inotify_add_watch", dir, errno);
  // Not kept open: a directory held open is not let go by the kernel when
  // it is removed, and its watch would never hear of it.
  return *identity;
}

void Notifier::Drop(const std::string& dir, std::string reason) {
  std::lock_guard lock(mu_);
  for (auto it = watches_.begin(); it != watches_.end(); ++it) {
    if (it->second != dir) continue;
    // Its IN_IGNORED finds no watch any more and is passed over.
    ::inotify_rm_watch(inotify_fd_, it->first);
    lost_.push_back(NotifierLostWatch{dir, std::move(reason)});
    watches_.erase(it);
    return;
  }
}

std::size_t Notifier::WatchCount() {
  std::lock_guard lock(mu_);
  return watches_.size();
}

std::vector<NotifierLostWatch> Notifier::TakeLost() {
  std::lock_guard lock(mu_);
  return std::exchange(lost_, {});
}

void Notifier::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // No read follows (every one looks at closed_ first); ending the watches
  // spares the kernel from queueing records nobody takes.
  for (const auto& [wd, dir] : watches_) ::inotify_rm_watch(inotify_fd_, wd);
  watches_.clear();
  queue_.clear();
  // Nothing here reads stop_ again, so ReadyFd stays readable after Close and a later wait returns
  // at once.
  stop_.Signal();
}

NotifierMessage Notifier::Next() {
  for (;;) {
    if (std::optional<NotifierMessage> m = TryNext()) return std::move(*m);
    // Waits without mu_, so that Add and Close can get in. The result is not needed: after an
    // interrupted wait TryNext simply finds nothing and the loop goes on.
    pollfd p{ready_fd_, POLLIN, 0};
    ::poll(&p, 1, -1);
  }
}

std::optional<NotifierMessage> Notifier::TryNext() {
  std::lock_guard lock(mu_);
  if (closed_) return NotifierEnded{};
  if (queue_.empty()) {
    if (paused_) {
      std::uint64_t expirations;
      // The timer does not block: until it is due the read fails and the pause goes on. A read
      // that succeeds also makes the timer unreadable again.
      if (::read(retry_fd_, &expirations, sizeof expirations) != sizeof expirations) {
        return std::nullopt;
      }
      ResumeLocked();
    }
    if (drained_) {
      // Skips one read only. The epoll set is level-triggered, so a record that came in since the
      // last read still wakes the consumer.
      drained_ = false;
      return std::nullopt;
    }
    ReadLocked();
    if (queue_.empty()) return std::nullopt;
  }
  NotifierMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void Notifier::ReadLocked() {
  alignas(struct inotify_event) char buf[kReadBuffer];
  ssize_t n;
  do {
    n = ::read(inotify_fd_, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN) return;
    queue_.emplace_back(SysError("read inotify", errno));
    PauseAfterFailureLocked();
    return;
  }
  TranslateLocked(buf, static_cast<std::size_t>(n));
  // Room was left for another record: the kernel gave all it had.
  drained_ = static_cast<std::size_t>(n) <= sizeof buf - kMaxRecord;
}

void Notifier::PauseAfterFailureLocked() {
  itimerspec in{};
  in.it_value.tv_sec = 1;
  // The timer is set before inotify_fd_ leaves the epoll set; in the other order a failure here
  // would leave nothing to bring it back.
  if (::timerfd_settime(retry_fd_, 0, &in, nullptr) != 0) return;  // try again at once
  ::epoll_ctl(ready_fd_, EPOLL_CTL_DEL, inotify_fd_, nullptr);
  paused_ = true;
}

void Notifier::ResumeLocked() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = inotify_fd_;
  ::epoll_ctl(ready_fd_, EPOLL_CTL_ADD, inotify_fd_, &ev);
  paused_ = false;
}

void Notifier::TranslateLocked(const char* buf, std::size_t len) {
  for (std::size_t off = 0; off + sizeof(inotify_event) <= len;) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* name = buf + off + sizeof ev;
    const std::size_t name_len = ::strnlen(name, ev.len);
    off += sizeof ev + ev.len;

    if (ev.mask & IN_Q_OVERFLOW) {
      queue_.emplace_back(Error("inotify: kernel event queue overflowed, events were lost",
                                std::make_shared<NotifierEventsLost>()));
      continue;
    }
    auto it = watches_.find(ev.wd);
    if (it == watches_.end()) continue;  // a watch we dropped already
    if (const std::uint32_t ops = OpsOf(ev.mask, closes_); ops != 0) {
      std::string path = it->second;
      if (name_len > 0) path.append("/").append(name, name_len);
      queue_.emplace_back(NotifierEvent{std::move(path), ops});
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
      // A moved directory keeps its kernel watch; end it so that no events
      // arrive under a name the directory no longer has.
      if (!(ev.mask & IN_IGNORED)) ::inotify_rm_watch(inotify_fd_, ev.wd);
      lost_.push_back(NotifierLostWatch{std::move(it->second), LostReason(ev.mask)});
      watches_.erase(it);
    }
  }
}

}  // namespace tavel
