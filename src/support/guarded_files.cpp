#include "support/guarded_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "support/durable_file.h"
#include "support/files.h"

namespace tavel {

namespace {

Error LinkRefused(std::string_view op, const std::string& path) {
  return Error::FromErrno(std::string(op) + " " + path + ": is a symbolic link, not followed",
                          ELOOP);
}

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// O_NOFOLLOW answers ELOOP for a link as the last element, and also for a
// genuine loop further up; only the first gets the clearer text.
Error OpenError(const std::string& path, int err) {
  if (err == ELOOP && IsSymlink(path)) return LinkRefused("open", path);
  return PosixError("open", path, err);
}

}  // namespace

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

Result<UniqueFd> OpenNoFollow(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return OpenError(path, errno);
  return UniqueFd(fd);
}

Result<std::string> ReadFileNoFollow(const std::string& path) {
  Result<UniqueFd> fd = OpenNoFollow(path);
  if (!fd.ok()) return fd.error();
  std::string data;
  struct stat st {};
  const bool regular = ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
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
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PosixError("stat", path, errno);
  if (S_ISLNK(st.st_mode)) return LinkRefused("stat", path);
  return st;
}

Status CopyFile(const std::string& src, const std::string& dst, CopyMode mode) {
  Result<UniqueFd> in = OpenNoFollow(src);
  if (!in.ok()) return in.error();
  // Whoever finds a file at dst (a person sorting the quarantine) must be
  // able to trust it whole, so a copy that fails part-way is removed: the
  // new file goes with its object unless it is kept at the end.
  Result<NewFile> out = NewFile::Create(
      dst, 0644,
      mode == CopyMode::kExclusive ? NewFile::Existing::kFail : NewFile::Existing::kTruncate);
  if (!out.ok()) return OpenError(dst, out.error().sys_errno());
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("read", src, errno);
    }
    if (n == 0) break;
    if (Status s = out->Write(std::string_view(buf, static_cast<std::size_t>(n))); !s.ok()) {
      return s;
    }
  }
  if (Status s = out->Finish(Durability::kFlushed); !s.ok()) return s;
  out->Keep();
  return OkStatus();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return PosixError("rename", from + " " + to, err);
    // A file system without the flag: a second link is just as exclusive,
    // and the first name then goes. For a moment the file has both names;
    // the temporary one is never taken for the real thing.
    if (::link(from.c_str(), to.c_str()) != 0) return PosixError("link", from + " " + to, errno);
    if (::unlink(from.c_str()) != 0) return PosixError("remove", from, errno);
  }
  (void)SyncDir(ParentDir(to));
  return OkStatus();
}

}  // namespace tavel
