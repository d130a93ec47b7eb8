#pragma once

#include <string>

#include "support/json/value.h"
#include "support/result.h"

namespace tavel {

// The request body for the alarm file at `filePath`: read, decoded, mapped
// with applyMapping and written compactly with sorted members. Errors: the
// read error unchanged, or "invalid JSON in <base name>: <decoder error>".
Result<std::string> buildJSONBody(const std::string& filePath);

// The incident record for a decoded alarm document.
json::Object applyMapping(const json::Object& source);

}  // namespace tavel
