#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tavel {

// How much of a new file must survive a power cut once it is written.
enum class Durability {
  // The file's data and its directory entry are flushed: after a power cut
  // the file is there, whole.
  kFlushed,
  // Only the data is flushed. A name given to the file afterwards (a
  // rename over an older file) reaches the disk when the kernel writes
  // the directory back, so a power cut leaves the older file or the new
  // one, whole, never an empty one. For a file rewritten often whose loss
  // costs little, where a directory flush each time would be wasted.
  kDataFlushed,
  // Nothing is flushed: a crash of the process still leaves one whole file,
  // a power cut may leave the old one, an empty one or none.
  kUnflushed,
};

// A file being made: created exclusively (O_EXCL, never through a symbolic
// link), written, then finished. Until Keep or a successful RenameTo, the
// file is removed when this object goes, so a failure at any step leaves
// nothing behind. Owns its descriptor; one thread at a time.
class NewFile {
 public:
  enum class Existing { kFail, kTruncate };

  // "open <path>: <cause>"; EEXIST when the name is taken (kFail).
  static Result<NewFile> Create(const std::string& path, mode_t mode,
                                Existing existing = Existing::kFail);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // All of `data`, "write <path>: <cause>".
  Status Write(std::string_view data);
  // Flushes as `durability` asks and closes the file ("sync <path>: ...",
  // "close <path>: ...").
  Status Finish(Durability durability);
  // The file stays where it is when this object goes.
  void Keep() { keep_ = true; }
  // Gives the finished file the name `target`, replacing what is there
  // ("rename <path> <target>: ..."). The directory is not flushed.
  Status RenameTo(const std::string& target);

 private:
  NewFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
  bool keep_ = false;
};

// The first name `prefix` + random digits for which `make` succeeds; a
// name that `make` finds taken (EEXIST) is followed by another, up to a
// hundred. `prefix` is a path up to the digits ("/dir/.name.tmp-").
Result<std::string> MakeUniqueName(const std::string& prefix,
                                   const std::function<Status(const std::string&)>& make);

// A new file at `path` holding `data`, made with NewFile: EEXIST when the
// name is taken, nothing left behind on failure.
Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode,
                    Durability durability = Durability::kFlushed);

// Replaces the file at `path` by `data` so that a crash or a power cut at
// any moment leaves either the complete old file or the complete new one:
// the data goes into a new temporary file in the same directory (created
// exclusively with mode 0600, named ".<name>.tmp-<digits>"), is flushed to
// stable storage, and is renamed over `path`; then the directory is
// flushed. An existing file's mode and owner carry over; a new file gets
// `new_mode` less the umask. On failure the temporary file is removed and
// `path` is unchanged. Errors name the failed operation and its path
// ("open /etc/.x.tmp-123456: permission denied").
//
// With kDataFlushed the directory is not flushed (see Durability); with
// kUnflushed nothing is.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode,
                       Durability durability = Durability::kFlushed);

// The prefix of WriteFileAtomic's temporary files for `path`
// ("/dir/.name.tmp-"), for a start-up that removes those a crash left.
std::string TemporaryPrefixOf(const std::string& path);

// Flushes a file's data and metadata to stable storage.
Status SyncFile(const std::string& path);

// Flushes a directory, so that files created or renamed in it survive a
// power cut.
Status SyncDir(const std::string& dir);

}  // namespace tavel
