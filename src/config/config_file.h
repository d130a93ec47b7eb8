#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "support/result.h"

namespace tavel {

// A record read from the configuration file together with the outcome of
// reading it. The record comes back in every case: a value of the wrong type
// fails the read but keeps every field that could be decoded.
struct LoadedConfig {
  Config config;
  Status status;
};

// Decodes the configuration file's bytes without normalising anything:
// strict JSON, one object (a lone null reads as an empty record). Each field
// takes the member whose name equals its key exactly; without one, a member
// whose name equals the key after simple lower-casing (see the definition
// for the choice among several such spellings). Other members are ignored;
// null leaves a field empty; a value that is not a string fails with a type
// error while the other fields are still filled. A syntax error leaves the
// record empty.
LoadedConfig DecodeConfigFile(std::string_view bytes);

// The configuration file's bytes: "{", one line per key in record order
// ("api_key", "api_url", "pdf_dir", "json_dir", "quarantine_dir") indented by
// two spaces, "}" with no final line feed; values JSON-escaped.
std::string FormatConfigFile(const Config& cfg);

}  // namespace tavel
