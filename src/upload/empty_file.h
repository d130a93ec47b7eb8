#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace tavel {

// Whether an upload job skips the file: 0 bytes, or a ".json" file (any
// letter case) whose content is only white space, "\"\"", "[]", "{}" or
// "null" within optional white space. A symbolic link is refused (error).
Result<bool> isEmptyFile(const std::string& path);
// The same test for content already read from the file at `path`.
bool isEmptyContent(const std::string& path, std::string_view content);

}  // namespace tavel
