#pragma once

#include <string>

#include "support/guarded_files.h"
#include "support/result.h"

namespace tavel {

// An exclusive advisory lock (flock) on a directory, held while the object
// lives and released when it is destroyed or the process ends, however it
// ends. Only processes that take the same lock are kept out; nothing else
// is stopped from using the directory.
class DirectoryLock {
 public:
  // Takes the lock without waiting. Fails with EWOULDBLOCK in the error when
  // another holds it, else with the system's reason ("open <dir>: ...").
  static Result<DirectoryLock> TryLock(const std::string& dir);

  DirectoryLock(DirectoryLock&&) = default;
  DirectoryLock& operator=(DirectoryLock&&) = default;

 private:
  explicit DirectoryLock(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace tavel
