#include "support/guarded_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "support/durable_file.h"
#include "support/files.h"
#include "support/guarded_dirs.h"

namespace tavel {

namespace {

Error LinkRefused(std::string_view op, const std::string& path) {
  return Error::FromErrno(std::string(op) + " " + path + ": is a symbolic link, not followed",
                          ELOOP);
}

// The entry itself (a link included), relative to its guarded directory
// when it is in one. Errors "<op> <path>: ...".
Result<struct stat> StatEntry(const std::string& path, std::string_view op) {
  struct stat st {};
  if (std::optional<Result<GuardedDirs::Entry>> at = guardedDirs().Locate(path, op)) {
    if (!at->ok()) return at->error();
    if (::fstatat((*at)->dir.get(), (*at)->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return PosixError(op, path, errno);
    }
    return st;
  }
  if (::lstat(path.c_str(), &st) != 0) return PosixError(op, path, errno);
  return st;
}

bool IsSymlink(const std::string& path) {
  Result<struct stat> st = StatEntry(path, "lstat");
  return st.ok() && S_ISLNK(st->st_mode);
}

// O_NOFOLLOW answers ELOOP for a link as the last element, and also for a
// genuine loop further up; only the first gets the clearer text.
Error OpenError(const std::string& path, int err) {
  if (err == ELOOP && IsSymlink(path)) return LinkRefused("open", path);
  return PosixError("open", path, err);
}

}  // namespace

Result<UniqueFd> OpenEntry(const std::string& path, int flags, mode_t mode) {
  int fd;
  if (std::optional<Result<GuardedDirs::Entry>> at = guardedDirs().Locate(path)) {
    if (!at->ok()) return at->error();
    fd = ::openat((*at)->dir.get(), (*at)->name.c_str(), flags, mode);
  } else {
    fd = ::open(path.c_str(), flags, mode);
  }
  if (fd < 0) return OpenError(path, errno);
  return UniqueFd(fd);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { Close(); }

int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(Release());
  return rc;
}

namespace {

constexpr int kNoFollowFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

Result<UniqueFd> OpenNoFollow(const std::string& path) { return OpenEntry(path, kNoFollowFlags); }

Result<UniqueFd> NoFollowOpener::Open(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view() : std::string_view(path).substr(slash + 1);
  const std::string_view dir =
      slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
  // Only a plain last element is opened by its name in the kept directory;
  // anything else goes the long way, which cleans the path first.
  const bool plain = !name.empty() && name != "." && name != "..";
  if (!plain) return OpenNoFollow(path);
  if (reached_.get() < 0 || dir != dir_) {
    std::optional<Result<GuardedDirs::Entry>> at = guardedDirs().Locate(path);
    if (!at) return OpenNoFollow(path);
    if (!at->ok()) return at->error();
    if ((*at)->name != name) return OpenNoFollow(path);
    reached_ = std::move((*at)->dir);
    dir_.assign(dir);
  }
  const int fd = ::openat(reached_.get(), std::string(name).c_str(), kNoFollowFlags);
  if (fd < 0) return OpenError(path, errno);
  return UniqueFd(fd);
}

Result<std::string> ReadFileNoFollow(const std::string& path) {
  Result<UniqueFd> fd = OpenNoFollow(path);
  if (!fd.ok()) return fd.error();
  return ReadOpenFile(fd->get(), path);
}

Result<std::string> ReadOpenFile(int fd, const std::string& path) {
  std::string data;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // A regular file returns less than asked only at its end: no further
    // read is needed to learn that.
    if (regular && static_cast<std::size_t>(n) < sizeof buf) break;
  }
  return data;
}

std::string_view DescribeFileType(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of an unknown type";
}

Result<std::string> ReadRegularFileNoFollow(const std::string& path, std::size_t limit) {
  Result<UniqueFd> fd = OpenNoFollow(path);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return PosixError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Error("read " + path + ": not a regular file (" +
                 std::string(DescribeFileType(st.st_mode)) + ")");
  }
  const auto tooLarge = [&] {
    return Error("read " + path + ": larger than " + std::to_string(limit) + " bytes");
  };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return tooLarge();
  // One byte more than the limit tells a file that grew since.
  std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() > limit) return tooLarge();
      data.resize(std::min(limit + 1, data.size() * 2));
    }
    const ssize_t n = ::read(fd->get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

Result<struct stat> StatNoFollow(const std::string& path) {
  Result<struct stat> st = StatEntry(path, "stat");
  if (st.ok() && S_ISLNK(st->st_mode)) return LinkRefused("stat", path);
  return st;
}

Result<struct stat> LstatNoFollow(const std::string& path) { return StatEntry(path, "lstat"); }

std::string_view FileTypeOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "regular file";
    case S_IFDIR:
      return "directory";
    case S_IFLNK:
      return "symbolic link";
    case S_IFIFO:
      return "FIFO";
    case S_IFSOCK:
      return "socket";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
  }
  return "file of an unknown kind";
}

Error NotAFileError(std::string_view op, const std::string& path, std::string_view type) {
  return Error(std::string(op) + " " + path + ": a " + std::string(type) + ", not read",
               std::make_shared<const NotAFile>(type));
}

Status RemoveNoFollow(const std::string& path) {
  int rc;
  if (std::optional<Result<GuardedDirs::Entry>> at = guardedDirs().Locate(path, "remove")) {
    if (!at->ok()) return at->error();
    rc = ::unlinkat((*at)->dir.get(), (*at)->name.c_str(), 0);
  } else {
    rc = ::unlink(path.c_str());
  }
  if (rc != 0) return PosixError("remove", path, errno);
  return OkStatus();
}

namespace {

// The rest of `in`, from where it stands, read and written piece by piece.
Status CopyDense(int in, NewFile& out, const std::string& src) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("read", src, errno);
    }
    if (n == 0) return OkStatus();
    if (Status s = out.Write(std::string_view(buf, static_cast<std::size_t>(n))); !s.ok()) {
      return s;
    }
  }
}

// A regular file's data, region by region, leaving its holes as holes: a
// sparse file of a terabyte takes no more room as a copy than it does
// itself. A file system that cannot tell its holes gets the plain copy.
Status CopySparse(int in, NewFile& out, const std::string& src) {
  off_t at = 0;
  for (;;) {
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      if (errno != EINVAL || at != 0) return PosixError("seek", src, errno);
      return CopyDense(in, out, src);
    }
    const off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) return PosixError("seek", src, errno);
    if (::lseek(in, data, SEEK_SET) < 0) return PosixError("seek", src, errno);
    if (::lseek(out.fd(), data, SEEK_SET) < 0) return PosixError("seek", out.path(), errno);
    char buf[64 * 1024];
    for (off_t left = hole - data; left > 0;) {
      const ssize_t n =
          ::read(in, buf, static_cast<std::size_t>(std::min<off_t>(left, sizeof buf)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return PosixError("read", src, errno);
      }
      if (n == 0) break;  // cut short meanwhile
      if (Status s = out.Write(std::string_view(buf, static_cast<std::size_t>(n))); !s.ok()) {
        return s;
      }
      left -= n;
    }
    at = hole;
  }
  // A hole at the end has no data to write: the copy is given the length.
  struct stat st {};
  if (::fstat(in, &st) != 0) return PosixError("stat", src, errno);
  if (::ftruncate(out.fd(), std::max<off_t>(st.st_size, at)) != 0) {
    return PosixError("write", out.path(), errno);
  }
  return OkStatus();
}

}  // namespace

Status CopyFile(const std::string& src, const std::string& dst, CopyMode mode) {
  Result<UniqueFd> in = OpenNoFollow(src);
  if (!in.ok()) return in.error();
  // Whoever finds a file at dst (a person sorting the quarantine) must be
  // able to trust it whole, so a copy that fails part-way is removed: the
  // new file goes with its object unless it is kept at the end.
  Result<NewFile> out = NewFile::Create(
      dst, 0644,
      mode == CopyMode::kExclusive ? NewFile::Existing::kFail : NewFile::Existing::kTruncate);
  if (!out.ok()) return out.error();
  struct stat st {};
  const bool regular = ::fstat(in->get(), &st) == 0 && S_ISREG(st.st_mode);
  if (Status s = regular ? CopySparse(in->get(), *out, src) : CopyDense(in->get(), *out, src);
      !s.ok()) {
    return s;
  }
  if (Status s = out->Finish(Durability::kFlushed); !s.ok()) return s;
  out->Keep();
  return OkStatus();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  // Two names in one guarded directory are given relative to its handle.
  std::optional<Result<GuardedDirs::Entry>> fromAt;
  if (ParentDir(from) == ParentDir(to)) fromAt = guardedDirs().Locate(from, "rename");
  if (fromAt && !fromAt->ok()) return fromAt->error();
  const int dirFd = fromAt ? (*fromAt)->dir.get() : AT_FDCWD;
  const std::string fromName = fromAt ? (*fromAt)->name : from;
  const std::string toName = fromAt ? BaseName(to) : to;
  if (::renameat2(dirFd, fromName.c_str(), dirFd, toName.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return PosixError("rename", from + " " + to, err);
    // A file system without the flag: a second link is just as exclusive,
    // and the first name then goes. For a moment the file has both names;
    // the temporary one is never taken for the real thing.
    if (::linkat(dirFd, fromName.c_str(), dirFd, toName.c_str(), 0) != 0) {
      return PosixError("link", from + " " + to, errno);
    }
    if (::unlinkat(dirFd, fromName.c_str(), 0) != 0) return PosixError("remove", from, errno);
  }
  (void)SyncDir(ParentDir(to));
  return OkStatus();
}

}  // namespace tavel
