#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "support/durable_file.h"
#include "support/unicode.h"

namespace tavel {

namespace {

// Closes the descriptor when it leaves scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

// Reads until read returns 0. The size from fstat merely reserves memory, so a file that grows, or
// one that reports size 0 but has content, is still read to its end. Opening a directory for
// reading succeeds, so that mistake surfaces as a "read" error.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PosixError("open", path, errno);
  FdCloser closer(fd);
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error takes its errno before the closer runs, so close cannot overwrite it.
      return PosixError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Status EnsureDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return PosixError("mkdir", path, ENOTDIR);
  }
  // Create from the top down, as far as the parents are missing. The parent
  // is taken textually, not cleaned: in "a/x/../b" the kernel needs "a/x".
  std::string_view parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  const std::size_t slash = parent.rfind('/');
  parent = slash == std::string_view::npos ? std::string_view() : parent.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (!parent.empty() && parent != "/") {
    if (Status s = EnsureDir(std::string(parent)); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    // Someone else may have created it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return PosixError("mkdir", path, err);
  }
  // A new directory survives a power cut only once its parent is flushed;
  // until then it would take everything put into it along. A file system
  // that cannot flush a directory (EINVAL) has nothing to flush.
  if (Status s = SyncDir(ParentDir(path)); !s.ok() && s.error().sys_errno() != EINVAL) {
    return s;
  }
  return OkStatus();
}

Result<std::vector<std::string>> DirectoryNames(const std::string& dir) {
  std::vector<std::string> names;
  Status listed =
      ForEachDirectoryName(dir, [&names](int, const char* name) { names.emplace_back(name); });
  if (!listed.ok()) return std::move(listed).error();
  return names;
}

Status ForEachDirectoryName(const std::string& dir,
                            const std::function<void(int dirFd, const char* name)>& each) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return PosixError("open", dir, errno);
  const int fd = ::dirfd(d.get());
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return PosixError("read", dir, errno);
      return OkStatus();
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") each(fd, e->d_name);
  }
}

Result<std::string> AbsolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    return Error::FromErrno("getcwd: " + ErrnoText(err), err);
  }
  std::string absolute = cwd;
  if (path.empty()) return absolute;
  // The working directory ends in a separator when it is the root.
  if (!absolute.ends_with('/')) absolute += '/';
  return absolute + path;
}

// Keeps the names so far as a stack of views into `path`, which ".." pops. The first
// leading_dotdots entries are ".." themselves and must not be popped: "a/../.." pushes "a", pops
// it, then keeps the second ".." and gives "..".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leading_dotdots = 0;  // ".." kept at the start of a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    const std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string ParentDir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The separator is kept in the cut, so "/a.json" gives "/" and not the "." that an empty string
  // would become.
  return CleanPath(path.substr(0, slash + 1));
}

// The result is valid as long as the text behind `path`, except for "." and "/", which are
// literals.
std::string_view ParentDirOfClean(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Trailing separators are ignored, so "/srv/in/" gives "in"; "/" gives "/" and an empty path stays
// empty.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string LowerExtension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // The last element is cut out first, so that the dot in "/in.d/README" does not count.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return unicode::SimpleLower(name.substr(dot));
}

}  // namespace tavel
