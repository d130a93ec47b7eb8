#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "daemon/file_stamp.h"
#include "support/result.h"

namespace tavel {

// Remembers, per path exactly as the notifier reported it, the SHA-256 of
// the content seen the last time the file could be read, so that a file
// rewritten with identical content is not uploaded again. Memory only, no
// limit, no expiry. Safe for concurrent use: files are read and hashed
// outside the lock, which guards only the table.
// A file as the content check read it: the digest of its whole content and,
// for a regular file no larger than the limit the reader was given, the
// content itself, so that the upload job started for it a moment later need
// not read it again. The stamp is the open file's, taken before it was
// read: should the file change meanwhile, the stamp is not that of the
// content read, and a later comparison looks at the content again.
struct FileSnapshot {
  std::string digest;
  std::optional<std::string> content;
  FileStamp stamp;
};

class HashCache {
 public:
  HashCache() = default;
  HashCache(const HashCache&) = delete;
  HashCache& operator=(const HashCache&) = delete;

  // True when the content is new for `path`, differs from the recorded
  // digest, or cannot be read (WARN record; the table stays as it was).
  // Records the new digest on every successful read.
  bool Changed(const std::string& path);
  // The same for a file read by snapshotFile just before.
  bool Changed(const std::string& path, const Result<FileSnapshot>& read);

  // Forgets `path`; a path that is not known is fine.
  void Remove(const std::string& path);

  // The digest recorded for `path`, if any.
  std::optional<std::string> Recorded(const std::string& path);
  // Whether `digest` is the digest recorded for `path`, or none is.
  bool RecordedOrNone(const std::string& path, std::string_view digest);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::string> hashes_;
};

std::unique_ptr<HashCache> NewHashCache();

// The SHA-256 of the file's whole content as 64 lower-case hex digits,
// streamed in fixed-size chunks. Errors: "open <path>: <cause>",
// "read <path>: <cause>". A symbolic link is not followed ("open <path>: is
// a symbolic link, not followed"), so a link planted in a watched directory
// is never read through.
Result<std::string> hashFile(const std::string& path);
// hashFile that gives up between chunks once `stopped` returns true
// ("sha256 <path>: stopped").
Result<std::string> hashFileUnless(const std::string& path, const std::function<bool()>& stopped);

// Reads the file once, opened as hashFile opens it. A regular file of at
// most `keepUpTo` bytes (and at most one chunk) is read whole with a single
// read and kept; anything else is streamed through the digest and not kept.
// Errors as hashFile's.
Result<FileSnapshot> snapshotFile(const std::string& path, std::size_t keepUpTo);

// The same for a file whose whole content `content` is already read, with
// `stamp` taken before the read: kept when it is no larger than `keepUpTo`
// (and one chunk). Errors name `path`.
Result<FileSnapshot> snapshotOfContent(std::string content, const FileStamp& stamp,
                                       std::size_t keepUpTo, const std::string& path);
// The same for a file open at `fd`, streamed from its offset to its end;
// nothing is kept.
Result<FileSnapshot> snapshotOfStream(int fd, const FileStamp& stamp, const std::string& path);

}  // namespace tavel
