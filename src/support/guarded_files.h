#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "support/result.h"

namespace tavel {

// File access for paths in the watched directories. The daemon runs as root
// while those directories belong to an unprivileged user, so a symbolic link
// placed there must not let it read (and upload or copy out) a file the user
// could not read: the last element of every such path is opened without
// following links, and a link is refused with an error like an unreadable
// file. A path in a guarded directory (guarded_dirs.h) is reached relative
// to a handle of that very directory, so no link in the directory's own
// path is followed either. Opening never blocks on a FIFO.

// Owns a file descriptor; closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int Release();
  // close(2)'s result; the descriptor is gone either way.
  int Close();

 private:
  int fd_ = -1;
};

// "open <path>: is a symbolic link, not followed" for a link, else the
// system's error ("open <path>: no such file or directory").
Result<UniqueFd> OpenNoFollow(const std::string& path);

// OpenNoFollow for many entries of one directory in a row, as a batch of
// files closed together is looked at: the guarded directory is reached
// (opened without links and found to be the guarded one) for the first
// entry and kept for the entries of the same directory after it, instead
// of being reached again for each. Meant to live for one batch, a few
// milliseconds: a directory replaced meanwhile leaves the batch's later
// entries in the one that was guarded, where they are no longer found,
// and a directory held open is not let go by the kernel when it is removed.
class NoFollowOpener {
 public:
  // As OpenNoFollow(path), with the same errors.
  Result<UniqueFd> Open(const std::string& path);

 private:
  std::string dir_;  // `path` up to its last '/', of the directory in reached_
  UniqueFd reached_;
};

// The whole content; errors as OpenNoFollow, then "read <path>: ...".
Result<std::string> ReadFileNoFollow(const std::string& path);
// The rest of the file open at `fd`, from where it stands; `path` names it
// in errors ("read <path>: ...").
Result<std::string> ReadOpenFile(int fd, const std::string& path);

// "a directory", "a FIFO", "a character device", "a block device", "a
// socket", "a symbolic link", "a regular file": a file's type for a person.
std::string_view DescribeFileType(mode_t mode);

// The whole content of a regular file of at most `limit` bytes, for a file
// that only a program of ours should have written there: a link is refused
// as by OpenNoFollow, anything but a regular file too ("read <path>: not a
// regular file (a FIFO)"), and so is a file larger than `limit` ("read
// <path>: larger than 1048576 bytes"), before any of it is read. Never
// blocks on a FIFO, never reads a device.
Result<std::string> ReadRegularFileNoFollow(const std::string& path, std::size_t limit);

// Metadata of the path itself; a symbolic link is refused
// ("stat <path>: is a symbolic link, not followed").
Result<struct stat> StatNoFollow(const std::string& path);
// Metadata of the entry itself, a link included ("lstat <path>: ...").
Result<struct stat> LstatNoFollow(const std::string& path);

// open(2) of `path`, or openat(2) in its guarded directory. Errors "open
// <path>: ..." (a link refused as OpenNoFollow words it when `flags` hold
// O_NOFOLLOW).
Result<UniqueFd> OpenEntry(const std::string& path, int flags, mode_t mode = 0);

// Removes the entry itself ("remove <path>: ...").
Status RemoveNoFollow(const std::string& path);

// What kind of entry a mode is, for records: "regular file", "directory",
// "symbolic link", "FIFO", "socket", "character device", "block device".
std::string_view FileTypeOf(mode_t mode);

// The detail of an error for an entry that is not read because of its
// kind (a FIFO holding data, a device): found with Find<NotAFile>().
struct NotAFile : ErrorDetail {
  explicit NotAFile(std::string_view t) : type(t) {}
  std::string type;
};
// "<op> <path>: a <type>, not read", carrying NotAFile.
Error NotAFileError(std::string_view op, const std::string& path, std::string_view type);

enum class CopyMode {
  kReplace,    // create dst, or truncate it when it exists
  kExclusive,  // create dst; fail with EEXIST when the name is taken
};

// Copies src to dst (created with mode 0644 less the umask), flushes the
// copy and its directory entry to stable storage and returns the result of
// closing dst. The holes of a sparse src stay holes in the copy. src is opened as OpenNoFollow
// does; dst is never reached through a link either. A failure once dst was opened removes dst, so a
// file found there is always a whole copy.
Status CopyFile(const std::string& src, const std::string& dst, CopyMode mode = CopyMode::kReplace);

// Gives the file at `from` the name `to` in the same directory, in one step
// and never over an existing file: EEXIST when `to` is taken, `from` then
// unchanged. The file is never missing from the directory on the way. The
// directory is flushed afterwards.
Status RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace tavel
