#include "daemon/lost_watches.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "support/guarded_files.h"
#include "support/logger.h"

namespace tavel {

void LostWatches::Lost(const NotifierLostWatch& lost, Clock::time_point now) {
  const bool known =
      std::any_of(lost_.begin(), lost_.end(), [&](const Entry& e) { return e.dir == lost.dir; });
  if (known) return;
  logger().Error("Watcher: directory lost, files written there are not seen until it is back",
                 {{"dir", lost.dir}, {"reason", lost.reason}});
  if (lost_.empty()) nextLook_ = now + kLookEvery;
  lost_.push_back(Entry{lost.dir, {}});
}

int LostWatches::MsUntilLook(Clock::time_point now) const {
  if (lost_.empty()) return -1;
  if (now >= nextLook_) return 0;
  // Rounded up, so that the wait does not end a moment before the look is due.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextLook_ - now);
  return static_cast<int>(left.count());
}

std::vector<std::string> LostWatches::LookAgain(Notifier& notifier, Clock::time_point now) {
  std::vector<std::string> found;
  if (lost_.empty() || now < nextLook_) return found;
  nextLook_ = now + kLookEvery;
  Logger& log = logger();
  for (auto it = lost_.begin(); it != lost_.end();) {
    const Status added = notifier.AddNoFollow(it->dir);
    if (added.ok()) {
      log.Info("Watcher: watching directory again", {{"dir", it->dir}});
      found.push_back(std::move(it->dir));
      it = lost_.erase(it);
      continue;
    }
    const int cause = added.error().sys_errno();
    if (cause == ENOENT) {
      it->refusal.clear();  // gone for now: whatever stands there next is told again
      ++it;
      continue;
    }
    // A link and a file both fail as ENOTDIR; only a link is worth its own
    // record, since it is the one that would lead elsewhere.
    Result<struct stat> st = StatNoFollow(it->dir);
    const bool link = !st.ok() && st.error().sys_errno() == ELOOP;
    const Error why = link ? st.error() : added.error();
    if (why.text() != it->refusal) {
      it->refusal = why.text();
      if (link) {
        log.Error("Watcher: refusing directory replaced by a symbolic link",
                  {{"dir", it->dir}, {"error", why}});
      } else {
        log.Error("Watcher: cannot watch directory again", {{"dir", it->dir}, {"error", why}});
      }
    }
    ++it;
  }
  return found;
}

Result<std::vector<std::string>> EntriesOf(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int cause = errno;
    // O_DIRECTORY reports a link as "not a directory"; say what it is.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error::FromErrno("open " + dir + ": is a symbolic link, not followed", ELOOP);
    }
    return PosixError("open", dir, cause);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
  if (!d) {
    const int cause = errno;
    ::close(fd);
    return PosixError("open", dir, cause);
  }
  std::vector<std::string> paths;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return PosixError("read", dir, errno);
      return paths;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    paths.push_back(dir + "/" + std::string(name));
  }
}

}  // namespace tavel
