#include "support/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <utility>

#include "support/files.h"
#include "support/guarded_dirs.h"
#include "support/guarded_files.h"

namespace tavel {

namespace {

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

// Gives the file open at `fd` the mode and owner of `old`.
Status adopt(int fd, const std::string& path, const struct stat& old) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PosixError("stat", path, errno);
  if ((st.st_uid != old.st_uid || st.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    return PosixError("chown", path, errno);
  }
  if (::fchmod(fd, old.st_mode & 07777) != 0) return PosixError("chmod", path, errno);
  return OkStatus();
}

}  // namespace

Result<NewFile> NewFile::Create(const std::string& path, mode_t mode, Existing existing) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  flags |= existing == Existing::kFail ? O_EXCL : O_TRUNC;
  // In a held directory the file is made relative to its handle.
  Result<UniqueFd> fd = OpenEntry(path, flags, mode);
  if (!fd.ok()) return fd.error();
  return NewFile(fd->Release(), path);
}

NewFile::NewFile(NewFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      keep_(std::exchange(other.keep_, true)) {}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!keep_ && !path_.empty()) (void)RemoveNoFollow(path_);
}

Status NewFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return PosixError("write", path_, n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return OkStatus();
}

Status NewFile::Finish(Durability durability) {
  if (durability != Durability::kUnflushed && ::fsync(fd_) != 0) {
    return PosixError("sync", path_, errno);
  }
  if (::close(std::exchange(fd_, -1)) != 0) return PosixError("close", path_, errno);
  // A new name is only durable once its directory is flushed as well.
  if (durability == Durability::kFlushed) return SyncDir(ParentDir(path_));
  return OkStatus();
}

Status NewFile::RenameTo(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return PosixError("rename", path_ + " " + target, errno);
  }
  path_ = target;
  keep_ = true;
  return OkStatus();
}

Result<std::string> MakeUniqueName(const std::string& prefix,
                                   const std::function<Status(const std::string&)>& make) {
  std::random_device random;
  std::uniform_int_distribution<int> digits(0, 999999);
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = prefix + std::to_string(digits(random));
    const Status s = make(candidate);
    if (s.ok()) return candidate;
    if (s.error().sys_errno() != EEXIST || attempt == 99) return s.error();
  }
}

Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode,
                    Durability durability) {
  Result<NewFile> file = NewFile::Create(path, mode);
  if (!file.ok()) return file.error();
  if (Status s = file->Write(data); !s.ok()) return s;
  if (Status s = file->Finish(durability); !s.ok()) return s;
  file->Keep();
  return OkStatus();
}

std::string TemporaryPrefixOf(const std::string& path) {
  return ParentDir(path) + "/." + BaseName(path) + ".tmp-";
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode,
                       Durability durability) {
  struct stat old {};
  bool exists = true;
  if (::stat(path.c_str(), &old) != 0) {
    if (errno != ENOENT) return PosixError("stat", path, errno);
    exists = false;
  }
  std::optional<NewFile> temp;
  Result<std::string> name =
      MakeUniqueName(TemporaryPrefixOf(path), [&](const std::string& candidate) -> Status {
        Result<NewFile> made = NewFile::Create(candidate, exists ? 0600 : new_mode);
        if (!made.ok()) return made.error();
        temp.emplace(std::move(made).value());
        return OkStatus();
      });
  if (!name.ok()) return name.error();
  if (Status s = temp->Write(data); !s.ok()) return s;
  if (exists) {
    if (Status s = adopt(temp->fd(), temp->path(), old); !s.ok()) return s;
  }
  // The data first: the rename must never make an unflushed file the only
  // one under the name. The temporary name needs no flush of its own.
  const Durability data_durability =
      durability == Durability::kUnflushed ? Durability::kUnflushed : Durability::kDataFlushed;
  if (Status s = temp->Finish(data_durability); !s.ok()) return s;
  if (Status s = temp->RenameTo(path); !s.ok()) return s;
  // The new file is complete and in place; a directory that cannot be
  // flushed only leaves the rename to the kernel's own write-back.
  if (durability == Durability::kFlushed) (void)SyncDir(ParentDir(path));
  return OkStatus();
}

Status SyncFile(const std::string& path) { return syncPath(path, O_RDONLY); }

Status SyncDir(const std::string& dir) {
  if (std::optional<Result<UniqueFd>> guarded = guardedDirs().Reach(CleanPath(dir), "fsync")) {
    if (!guarded->ok()) return guarded->error();
    if (::fsync((*guarded)->get()) != 0) return PosixError("fsync", dir, errno);
    return OkStatus();
  }
  return syncPath(dir, O_RDONLY | O_DIRECTORY);
}

}  // namespace tavel
