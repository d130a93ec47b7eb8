#include "upload/size_limits.h"

#include <sys/stat.h>

#include <memory>

#include "support/files.h"
#include "support/guarded_files.h"

namespace tavel {

std::optional<std::int64_t> SizeLimitOf(std::string_view path) {
  const std::string ext = LowerExtension(path);
  if (ext == ".json") return kMaxAlarmDocument;
  if (ext == ".pdf") return kMaxPrintOut;
  return std::nullopt;
}

std::optional<Error> TooLargeToSend(const std::string& path, std::int64_t size) {
  const std::optional<std::int64_t> limit = SizeLimitOf(path);
  if (!limit || size <= *limit) return std::nullopt;
  return Error(path + ": " + std::to_string(size) +
                   " bytes, larger than any alarm can be (the limit is " + std::to_string(*limit) +
                   " bytes)",
               std::make_shared<const FileTooLarge>(size, *limit));
}

Result<std::string> ReadWithinLimit(const std::string& path) {
  Result<UniqueFd> fd = OpenNoFollow(path);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (std::optional<Error> tooLarge = TooLargeToSend(path, st.st_size)) return *tooLarge;
  }
  return ReadOpenFile(fd->get(), path);
}

}  // namespace tavel
