#include "upload/empty_file.h"

#include <sys/stat.h>

#include "support/files.h"
#include "support/guarded_files.h"
#include "support/unicode.h"
#include "upload/size_limits.h"

namespace tavel {

namespace {

bool isJSONName(const std::string& path) { return LowerExtension(path) == ".json"; }

bool isEmptyJSON(std::string_view content) {
  const std::string_view rest = unicode::TrimWhiteSpace(content);
  return rest.empty() || rest == "\"\"" || rest == "[]" || rest == "{}" || rest == "null";
}

}  // namespace

Result<bool> isEmptyFile(const std::string& path) {
  Result<struct stat> st = StatNoFollow(path);
  if (!st.ok()) return st.error();
  if (st->st_size == 0) return true;
  if (!isJSONName(path)) return false;
  // Too large to be sent: not read here either (the job refuses it).
  if (st->st_size > kMaxAlarmDocument) return false;
  Result<std::string> content = ReadFileNoFollow(path);
  if (!content.ok()) return content.error();
  return isEmptyJSON(*content);
}

bool isEmptyContent(const std::string& path, std::string_view content) {
  if (content.empty()) return true;
  return isJSONName(path) && isEmptyJSON(content);
}

}  // namespace tavel
