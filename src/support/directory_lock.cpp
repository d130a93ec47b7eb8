/*
 * Opens a directory, takes a non-blocking exclusive flock on it and moves the descriptor into the
 * returned object, so the lock lasts while that stays open.
 */
#include "support/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace tavel {

Result<DirectoryLock> DirectoryLock::TryLock(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return PosixError("open", dir, errno);
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return PosixError("lock", dir, errno);
  return DirectoryLock(std::move(fd));
}

}  // namespace tavel
