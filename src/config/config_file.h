#pragma once

#include <string>

#include "config/config.h"

namespace tavel {

// The configuration file's bytes: "{", one line per key in record order
// ("api_key", "api_url", "pdf_dir", "json_dir", "quarantine_dir") indented by
// two spaces, "}" with no final line feed; values JSON-escaped.
std::string FormatConfigFile(const Config& cfg);

}  // namespace tavel
