#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/guarded_files.h"
#include "support/result.h"

namespace tavel {

// The configured directories, reached without following a symbolic link.
//
// The program runs as root, and the directories it watches and copies into
// may lie below a directory that belongs to an unprivileged user (an alarm
// system's share, /home/alarm/json). That user can replace the directory,
// or any element of its path that is theirs, by a symbolic link at any
// moment. Resolving the path with the kernel's usual rules for every file
// would then let root read (and upload or copy out), write or delete
// wherever the link points. So each configured directory is opened once
// with no link followed at any element of its path, and is known from then
// on by what it is (device and inode), not by its path: a file in it is
// reached relative to a handle of the directory opened the same way again
// and found to be that very directory. A link put at its path, or above
// it, and another directory put in its place, both lead nowhere.
//
// Why not keep the first handle open for good: a directory held open is not
// let go by the kernel when it is removed (no event tells a watch that it
// went, so one made again under its name would never be watched), and a
// file system mounted on it could not be unmounted while the program runs.

// A directory opened for reading (listing, openat) without following a link
// at any element of `dir`. Errors: "<op> <dir>: is a symbolic link, not
// followed" when `dir` itself is one, "<op> <dir>: <element> is a symbolic
// link, not followed" when an element above it is (both with ELOOP), else
// the system's ("<op> <dir>: no such file or directory", "... not a
// directory"). Uses openat2(RESOLVE_NO_SYMLINKS) where the kernel has it,
// else a walk from element to element with O_NOFOLLOW.
Result<UniqueFd> OpenDirNoLinks(const std::string& dir, std::string_view op = "open");
// The same as a handle that only names the directory (O_PATH): no read
// permission on it is needed, only search permission on the way.
Result<UniqueFd> FindDirNoLinks(const std::string& dir, std::string_view op = "open");

// OpenDirNoLinks after making the directory and every missing parent (mode
// 0755 less the umask), each made and entered without following a link.
// Errors for what cannot be made are EnsureDir's ("mkdir <path>: not a
// directory").
Result<UniqueFd> EnsureDirNoLinks(const std::string& dir);

// What tells two directories apart: device and inode.
struct DirIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const DirIdentity&, const DirIdentity&) = default;
};
// Of the directory open at `fd`; nothing when fstat fails.
std::optional<DirIdentity> IdentityOf(int fd);

// The names in the directory open at `fd` ("." and ".." left out), read
// through a descriptor of its own so that `fd` itself is not moved.
// Errors name `dir`: "open <dir>: ...", "read <dir>: ...".
Result<std::vector<std::string>> NamesIn(int fd, const std::string& dir);

// The directories a command guards, by their clean path, each with the
// identity it had when it was opened without links. One table for the
// process, like the logger: the daemon guards its watched directories (and
// guards each anew when it is back after a loss), the quarantine at each
// copy, `send` the watched directories, `resend` and `health` the
// quarantine. Any thread may use it.
class GuardedDirs {
 public:
  // Opens `dir` with OpenDirNoLinks and guards it as it is now.
  Status Guard(const std::string& dir);
  // Guards `dir` as the directory open at `fd` (opened without links).
  void Guard(const std::string& dir, const UniqueFd& fd);
  // Guards `dir` as the directory of that identity.
  void Guard(const std::string& dir, DirIdentity identity);
  void Release(const std::string& dir);
  // The identity `dir` is guarded with, if it is guarded.
  std::optional<DirIdentity> IdentityOf(std::string_view dir) const;

  // `dir` opened again without links and found to be the guarded
  // directory; nothing when `dir` is not guarded. Errors: "<op> <dir>:
  // <cause>", the cause being what OpenDirNoLinks says or "<dir> was
  // replaced by another directory" (ESTALE).
  std::optional<Result<UniqueFd>> Reach(std::string_view dir, std::string_view op = "open") const;

  // A path in a guarded directory: the directory reached as above and the
  // entry's name in it. Nothing when the path's parent is not guarded (the
  // path is then used as it is) or the path ends in no name of an entry.
  // Errors: "<op> <path>: <cause>", the cause naming the directory ("/x/json
  // is a symbolic link, not followed", "/x/json was replaced by another
  // directory") or the system's ("no such file or directory").
  struct Entry {
    UniqueFd dir;
    std::string name;
  };
  std::optional<Result<Entry>> Locate(std::string_view path, std::string_view op = "open") const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, DirIdentity, std::less<>> guarded_;
};

GuardedDirs& guardedDirs();

// The names in `dir`: through the guarded directory when it is guarded,
// else opened with OpenDirNoLinks. Errors as NamesIn, Reach and
// OpenDirNoLinks.
Result<std::vector<std::string>> ListDirectory(const std::string& dir);

// For tests of the walk that kernels without openat2 take.
void UseOpenat2ForTesting(bool use);

}  // namespace tavel
