#include "daemon/file_stamp.h"

#include <cerrno>

#include "support/error.h"
#include "support/guarded_files.h"

namespace tavel {

Result<FileStamp> StampOf(const std::string& path) {
  Result<struct stat> st = LstatNoFollow(path);
  if (!st.ok()) return st.error();
  return StampFrom(*st);
}

// Seconds are widened before the multiplication, which would overflow a 32-bit time_t: 2 s and 5
// ns give 2000000005.
FileStamp StampFrom(const struct stat& st) {
  return FileStamp{static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ino)};
}

}  // namespace tavel
