/*
 * Replaces a file so that readers see either the old content or the complete new one. The data
 * goes to a temporary file in the same directory, which takes over the old file's owner and mode,
 * is closed, and is then renamed over the target. TempFile's steps must run in that order, and its
 * destructor cleans up after whichever step failed. Flushing to disk is done only when asked for.
 */
#include "support/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "support/files.h"

namespace tavel {

namespace {

// A temporary file being written: closed and removed on the way out unless
// it was renamed into place.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status Create(const std::string& target, mode_t mode) {
    std::random_device random;
    std::uniform_int_distribution<int> digits(0, 999999);
    // The same directory keeps the rename within one file system. A target "/etc/a.conf" gives a
    // name like "/etc/.a.conf.tmp-1234".
    const std::string prefix = ParentDir(target) + "/." + BaseName(target) + ".tmp-";
    for (int attempt = 0;; ++attempt) {
      const std::string candidate = prefix + std::to_string(digits(random));
      // O_EXCL refuses a name that already exists, so no other file is ever opened or overwritten.
      fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
      if (fd_ >= 0) {
        path_ = candidate;
        return OkStatus();
      }
      // Only a taken name is worth another try, and attempts 0 to 99 make a hundred at most.
      if (errno != EEXIST || attempt == 99) return PosixError("open", candidate, errno);
    }
  }

  Status Write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return PosixError("write", path_, errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return OkStatus();
  }

  // Gives the file the mode and owner of `old`.
  Status Adopt(const struct stat& old) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return PosixError("stat", path_, errno);
    // Skipped when the owner already matches, since changing it usually needs privileges.
    if ((st.st_uid != old.st_uid || st.st_gid != old.st_gid) &&
        ::fchown(fd_, old.st_uid, old.st_gid) != 0) {
      return PosixError("chown", path_, errno);
    }
    // Follows the chown, which can clear the set-user-ID and set-group-ID bits.
    if (::fchmod(fd_, old.st_mode & 07777) != 0) return PosixError("chmod", path_, errno);
    return OkStatus();
  }

  Status Close(Durability durability) {
    if (durability == Durability::kFlushed && ::fsync(fd_) != 0)
      return PosixError("fsync", path_, errno);
    const int fd = fd_;
    // Cleared before close, so the destructor cannot close the same number again, even if this
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0) return PosixError("close", path_, errno);
    return OkStatus();
  }

  Status RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return PosixError("rename", path_ + " " + target, errno);
    }
    // An empty path tells the destructor that there is nothing left to remove.
    path_.clear();
    return OkStatus();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

Status syncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return PosixError("open", path, errno);
  const int rc = ::fsync(fd);
  // Kept before close can change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return PosixError("fsync", path, err);
  return OkStatus();
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode,
                       Durability durability) {
  struct stat old {};
  bool exists = true;
  if (::stat(path.c_str(), &old) != 0) {
    // Only a missing target means a new file; other failures stop before anything is created.
    if (errno != ENOENT) return PosixError("stat", path, errno);
    exists = false;
  }
  TempFile temp;
  // A replacement stays private to its owner until Adopt sets the old mode, so the new data is not
  // readable more widely meanwhile.
  if (Status s = temp.Create(path, exists ? 0600 : new_mode); !s.ok()) return s;
  if (Status s = temp.Write(data); !s.ok()) return s;
  if (exists) {
    if (Status s = temp.Adopt(old); !s.ok()) return s;
  }
  // Flushed before the rename, so the target name does not come to point at data still unwritten.
  if (Status s = temp.Close(durability); !s.ok()) return s;
  if (Status s = temp.RenameTo(path); !s.ok()) return s;
  // The new file is complete and in place; a directory that cannot be
  // flushed only leaves the rename to the kernel's own write-back.
  if (durability == Durability::kFlushed) (void)SyncDir(ParentDir(path));
  return OkStatus();
}

Status SyncFile(const std::string& path) { return syncPath(path, O_RDONLY); }

Status SyncDir(const std::string& dir) { return syncPath(dir, O_RDONLY | O_DIRECTORY); }

}  // namespace tavel
