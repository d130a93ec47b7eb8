#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace tavel {

// The request body of the alarm document `content`, read from the file at
// `filePath`, as the JSON sender builds it (the incident record; errors
// "invalid JSON in <name>: ..."). Built by whoever has the document at hand
// first, so that it is parsed once: a file found whole at its close has
// just been read for that.
Result<std::string> jsonRequestBody(std::string_view content, const std::string& filePath);

}  // namespace tavel
