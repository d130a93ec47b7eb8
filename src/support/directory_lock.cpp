#include "support/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace tavel {

namespace {

Result<UniqueFd> lockOpened(UniqueFd fd, const std::string& path) {
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return PosixError("lock", path, errno);
  return fd;
}

}  // namespace

Result<DirectoryLock> DirectoryLock::TryLock(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return PosixError("open", dir, errno);
  Result<UniqueFd> locked = lockOpened(std::move(fd), dir);
  if (!locked.ok()) return locked.error();
  return DirectoryLock(std::move(locked).value());
}

Result<DirectoryLock> DirectoryLock::TryLockFile(const std::string& path) {
  // Read-only is enough for flock, so a lock file made earlier still
  // serves on a file system mounted read-only since.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return PosixError("open", path, errno);
  Result<UniqueFd> locked = lockOpened(std::move(fd), path);
  if (!locked.ok()) return locked.error();
  return DirectoryLock(std::move(locked).value());
}

}  // namespace tavel
