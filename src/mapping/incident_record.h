#pragma once

#include <array>
#include <string>
#include <string_view>

#include "support/json/value.h"
#include "support/result.h"

namespace tavel {

// One row of the field table: the incident record member `targetKey` takes
// the value found at `sourcePath` in the alarm document.
struct FieldMapping {
  std::string_view targetKey;
  std::string_view sourcePath;
};

// Constant, so it is in place before any code of the process runs.
inline constexpr std::array<FieldMapping, 8> defaultFieldMapping = {{
    {"incidentId", "casenumber"},
    {"incidentTitle", "caseheadword"},
    {"incidentStart", "casetime"},
    {"incidentCategory", "casecategory"},
    {"incidentLocation", "caselocation"},
    {"incidentLatitude", "caselat"},
    {"incidentLongitude", "caselon"},
    {"incidentDescription", "caseinfo"},
}};

// The request body for the alarm file at `filePath`: read, decoded, and
// exactly the bytes json::Write makes of applyMapping's record (compact,
// sorted members), written without building that record. Errors: the read
// error unchanged, or "invalid JSON in <base name>: <decoder error>".
Result<std::string> buildJSONBody(const std::string& filePath);

// buildJSONBody on a document already in memory; `fileName` names it in the
// error. Either a whole body or an error, never part of a body.
Result<std::string> buildJSONBodyFromBytes(std::string_view bytes, std::string_view fileName);

// The incident record for a decoded alarm document.
json::Object applyMapping(const json::Object& source);

}  // namespace tavel
