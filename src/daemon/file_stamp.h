#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "support/result.h"

namespace tavel {

// What identifies a file's version without reading it: size, modification
// and change times (ns) and inode. Equal stamps mean the file is as it was.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  std::int64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` (not following a link), or the lstat error.
Result<FileStamp> StampOf(const std::string& path);
FileStamp StampFrom(const struct stat& st);

}  // namespace tavel
