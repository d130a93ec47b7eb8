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
// file. Opening never blocks on a FIFO.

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

// The whole content; errors as OpenNoFollow, then "read <path>: ...".
Result<std::string> ReadFileNoFollow(const std::string& path);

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

enum class CopyMode {
  kReplace,    // create dst, or truncate it when it exists
  kExclusive,  // create dst; fail with EEXIST when the name is taken
};

// Copies src to dst (created with mode 0644 less the umask), flushes the
// copy and its directory entry to stable storage and returns the result of
// closing dst. src is opened as OpenNoFollow does; dst is never reached
// through a link either. A failure once dst was opened removes dst, so a
// file found there is always a whole copy.
Status CopyFile(const std::string& src, const std::string& dst, CopyMode mode = CopyMode::kReplace);

// Gives the file at `from` the name `to` in the same directory, in one step
// and never over an existing file: EEXIST when `to` is taken, `from` then
// unchanged. The file is never missing from the directory on the way. The
// directory is flushed afterwards.
Status RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace tavel
