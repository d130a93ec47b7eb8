#include "support/guarded_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "support/files.h"

namespace tavel {

namespace {

// Why a directory could not be opened without links: errno, and for a link
// the element of the path (as given) that is one.
struct Refusal {
  int err = 0;
  std::string link;
};

// "<op> <subject>: <cause>", the cause naming the link where there is one;
// `dir` itself is not named again after its own path.
Error Describe(std::string_view op, std::string_view subject, const std::string& dir,
               const Refusal& why, bool nameDir) {
  std::string text(op);
  text.append(" ").append(subject).append(": ");
  if (why.err == ELOOP && !why.link.empty()) {
    if (nameDir || CleanPath(why.link) != CleanPath(dir)) text.append(why.link).append(" ");
    text.append("is a symbolic link, not followed");
  } else {
    text.append(ErrnoText(why.err));
  }
  return Error::FromErrno(std::move(text), why.err);
}

// The elements of a path as given, each with the text of the path up to
// its end (for messages): "/a//b/" gives ("a", "/a"), ("b", "/a//b").
struct Element {
  std::string_view name;
  std::string_view upTo;
};

std::vector<Element> ElementsOf(std::string_view path) {
  std::vector<Element> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) out.push_back({path.substr(i, j - i), path.substr(0, j)});
    i = j;
  }
  return out;
}

bool IsLinkAt(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The first element of `dir` that is a symbolic link, for the message of a
// refusal that openat2 gave without saying where.
std::string FirstLinkIn(const std::string& dir) {
  for (const Element& e : ElementsOf(dir)) {
    struct stat st {};
    const std::string upTo(e.upTo);
    if (::lstat(upTo.c_str(), &st) != 0) return "";
    if (S_ISLNK(st.st_mode)) return upTo;
  }
  return "";
}

// Flushes the directory open (O_PATH) at `at`, the parent of `child`, the
// text of the path up to it being `upTo`. A file system that cannot flush a
// directory (EINVAL) has nothing to flush.
std::optional<Error> FlushDir(int at, std::string_view upTo, std::string_view child) {
  UniqueFd readable(::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string parent(upTo.substr(0, upTo.size() - child.size()));
  if (readable.get() < 0) return PosixError("open", parent.empty() ? "." : parent, errno);
  if (::fsync(readable.get()) != 0 && errno != EINVAL) {
    return PosixError("fsync", parent.empty() ? "." : parent, errno);
  }
  return std::nullopt;
}

// Walks `dir` from "/" (or the working directory) one element at a time,
// never following a link; `create` makes missing elements on the way. A
// failure to make one is `mkdirError`, as EnsureDir would word it.
std::optional<UniqueFd> Walk(const std::string& dir, bool create, bool readable, Refusal& why,
                             std::optional<Error>& mkdirError) {
  UniqueFd at(::open(dir.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) {
    why.err = errno;
    return std::nullopt;
  }
  constexpr int kStep = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (const Element& e : ElementsOf(dir)) {
    const std::string name(e.name);
    int next = ::openat(at.get(), name.c_str(), kStep);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(at.get(), name.c_str(), 0755) == 0) {
        // A new directory survives a power cut only once its parent is
        // flushed; until then it would take everything put into it along.
        if (std::optional<Error> unflushed = FlushDir(at.get(), e.upTo, e.name)) {
          mkdirError = std::move(unflushed);
          return std::nullopt;
        }
      } else if (errno != EEXIST) {
        mkdirError = PosixError("mkdir", e.upTo, errno);
        return std::nullopt;
      }
      next = ::openat(at.get(), name.c_str(), kStep);
    }
    if (next < 0) {
      const int err = errno;
      // O_DIRECTORY with O_NOFOLLOW calls a link "not a directory".
      if ((err == ENOTDIR || err == ELOOP) && IsLinkAt(at.get(), name)) {
        why = Refusal{ELOOP, std::string(e.upTo)};
      } else if (create) {
        mkdirError = PosixError("mkdir", e.upTo, err);
      } else {
        why.err = err;
      }
      return std::nullopt;
    }
    at = UniqueFd(next);
  }
  if (!readable) return at;
  UniqueFd forReading(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (forReading.get() < 0) {
    why.err = errno;
    return std::nullopt;
  }
  return forReading;
}

// openat2 refuses a link anywhere in the path in one call; kernels before
// 5.6 (or a filter that forbids the call) leave the walk.
std::atomic<bool> useOpenat2{true};

std::optional<UniqueFd> OpenNoLinks(const std::string& dir, bool readable, Refusal& why) {
  if (useOpenat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags =
        static_cast<std::uint64_t>((readable ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    const int err = errno;
    if (err != ENOSYS && err != EPERM && err != E2BIG && err != EINVAL) {
      why = Refusal{err, err == ELOOP ? FirstLinkIn(dir) : ""};
      return std::nullopt;
    }
    useOpenat2.store(false, std::memory_order_relaxed);
  }
  std::optional<Error> unused;
  return Walk(dir, false, readable, why, unused);
}

}  // namespace

Result<UniqueFd> OpenDirNoLinks(const std::string& dir, std::string_view op) {
  Refusal why;
  std::optional<UniqueFd> fd = OpenNoLinks(dir, true, why);
  if (!fd) return Describe(op, dir, dir, why, false);
  return std::move(*fd);
}

Result<UniqueFd> FindDirNoLinks(const std::string& dir, std::string_view op) {
  Refusal why;
  std::optional<UniqueFd> fd = OpenNoLinks(dir, false, why);
  if (!fd) return Describe(op, dir, dir, why, false);
  return std::move(*fd);
}

Result<UniqueFd> EnsureDirNoLinks(const std::string& dir) {
  // Made by a walk: every element that is missing is made right where the
  // last one was entered, so no link can come between.
  Refusal why;
  std::optional<Error> mkdirError;
  std::optional<UniqueFd> fd = Walk(dir, true, true, why, mkdirError);
  if (mkdirError) return *mkdirError;
  if (!fd) return Describe("open", dir, dir, why, false);
  return std::move(*fd);
}

std::optional<DirIdentity> IdentityOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return DirIdentity{st.st_dev, st.st_ino};
}

Result<std::vector<std::string>> NamesIn(int fd, const std::string& dir) {
  // A descriptor of its own: reading a directory moves its position.
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return PosixError("open", dir, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(own), ::closedir);
  if (!d) {
    const int err = errno;
    ::close(own);
    return PosixError("open", dir, err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return PosixError("read", dir, errno);
      return names;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

Status GuardedDirs::Guard(const std::string& dir) {
  Result<UniqueFd> fd = OpenDirNoLinks(dir);
  if (!fd.ok()) return fd.error();
  Guard(dir, *fd);
  return OkStatus();
}

void GuardedDirs::Guard(const std::string& dir, const UniqueFd& fd) {
  // A directory whose identity cannot be read is reached by nothing.
  Guard(dir, tavel::IdentityOf(fd.get()).value_or(DirIdentity{}));
}

void GuardedDirs::Guard(const std::string& dir, DirIdentity identity) {
  std::lock_guard lock(mu_);
  guarded_[CleanPath(dir)] = identity;
}

void GuardedDirs::Release(const std::string& dir) {
  std::lock_guard lock(mu_);
  guarded_.erase(CleanPath(dir));
}

std::optional<DirIdentity> GuardedDirs::IdentityOf(std::string_view dir) const {
  std::lock_guard lock(mu_);
  auto it = guarded_.find(dir);
  if (it == guarded_.end()) return std::nullopt;
  return it->second;
}

namespace {

// `dir` opened without links and checked against `identity`; the refusal
// otherwise (ESTALE: another directory stands there).
std::optional<UniqueFd> ReachAs(const std::string& dir, const DirIdentity& identity, Refusal& why) {
  std::optional<UniqueFd> fd = OpenNoLinks(dir, true, why);
  if (!fd) return std::nullopt;
  if (tavel::IdentityOf(fd->get()) != identity) {
    why.err = ESTALE;
    return std::nullopt;
  }
  return fd;
}

Error Unreachable(std::string_view op, std::string_view subject, const std::string& dir,
                  const Refusal& why, bool nameDir) {
  if (why.err == ESTALE) {
    std::string text = std::string(op) + " " + std::string(subject) + ": ";
    if (nameDir) text.append(dir).append(" was ");
    return Error::FromErrno(text + "replaced by another directory", ESTALE);
  }
  return Describe(op, subject, dir, why, nameDir);
}

}  // namespace

std::optional<Result<UniqueFd>> GuardedDirs::Reach(std::string_view dir,
                                                   std::string_view op) const {
  std::optional<DirIdentity> identity = IdentityOf(dir);
  if (!identity) return std::nullopt;
  const std::string path(dir);
  Refusal why;
  std::optional<UniqueFd> fd = ReachAs(path, *identity, why);
  if (!fd) return Result<UniqueFd>(Unreachable(op, path, path, why, false));
  return Result<UniqueFd>(std::move(*fd));
}

std::optional<Result<GuardedDirs::Entry>> GuardedDirs::Locate(std::string_view path,
                                                              std::string_view op) const {
  {
    std::lock_guard lock(mu_);
    if (guarded_.empty()) return std::nullopt;
  }
  const std::string clean = CleanPath(path);
  const std::size_t slash = clean.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(clean)
                                    : std::string_view(clean).substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string dir(ParentDirOfClean(clean));
  std::optional<DirIdentity> identity = IdentityOf(dir);
  if (!identity) return std::nullopt;
  Refusal why;
  std::optional<UniqueFd> fd = ReachAs(dir, *identity, why);
  if (!fd) return Result<Entry>(Unreachable(op, path, dir, why, true));
  return Result<Entry>(Entry{std::move(*fd), std::string(name)});
}

GuardedDirs& guardedDirs() {
  static GuardedDirs* const guarded = new GuardedDirs();
  return *guarded;
}

Result<std::vector<std::string>> ListDirectory(const std::string& dir) {
  if (std::optional<Result<UniqueFd>> reached = guardedDirs().Reach(CleanPath(dir))) {
    if (!reached->ok()) return reached->error();
    return NamesIn((*reached)->get(), dir);
  }
  Result<UniqueFd> fd = OpenDirNoLinks(dir);
  if (!fd.ok()) return fd.error();
  return NamesIn(fd->get(), dir);
}

void UseOpenat2ForTesting(bool use) { useOpenat2.store(use, std::memory_order_relaxed); }

}  // namespace tavel
