#pragma once

#include <string>

#include "support/guarded_files.h"
#include "support/result.h"

namespace tavel {

// An exclusive advisory lock (flock) on a directory, or on a lock file of
// its own, held while the object lives and released when it is destroyed or
// the process ends, however it ends: nothing stale is left after a kill.
// Only processes that take the same lock are kept out; nothing else is
// stopped from using the directory or the file.
class DirectoryLock {
 public:
  // Takes the lock without waiting. Fails with EWOULDBLOCK in the error when
  // another holds it, else with the system's reason ("open <dir>: ...").
  static Result<DirectoryLock> TryLock(const std::string& dir);
  // The same on the file at `path`, created empty (mode 0600) when missing
  // and never reached through a symbolic link.
  static Result<DirectoryLock> TryLockFile(const std::string& path);

  DirectoryLock(DirectoryLock&&) = default;
  DirectoryLock& operator=(DirectoryLock&&) = default;

 private:
  explicit DirectoryLock(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace tavel
