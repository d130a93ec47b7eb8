#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "support/result.h"

namespace tavel {

// A record read from the configuration file together with the outcome of
// reading it. The record comes back in every case: a value of the wrong type
// fails the read but keeps every field that could be decoded.
struct LoadedConfig {
  Config config;
  Status status;
  // Members that fill no field, in file order, each name once: ignored, but
  // worth a warning, since a misspelt key leaves its field empty without a
  // word (a misspelt "pdf_dir" means PDFs are never watched).
  std::vector<std::string> unknownKeys = {};
};

// Decodes the configuration file's bytes without normalising anything:
// strict JSON, one object (a lone null reads as an empty record). Each field
// takes the member whose name equals its key exactly; without one, a member
// whose name equals the key after simple lower-casing (see the definition
// for the choice among several such spellings). Other members are ignored
// (and named in unknownKeys); null leaves a field empty; a value that is not a string fails with a
// type error while the other fields are still filled. A syntax error leaves the record empty.
LoadedConfig DecodeConfigFile(std::string_view bytes);

// The key a person most likely meant by an unknown member name: the one
// nearest to it by EditDistance once letter case, "_" and "-" are folded
// away ("PDF-Dir" and "pdfdir" for "pdf_dir"), when it is at most a third
// of the shorter folded word away (at least 1) and no other key is as near.
std::optional<std::string_view> closestConfigKey(std::string_view name);

// `unknown key "pdfdir" ignored; did you mean "pdf_dir"?`, or without the
// question when no key is near; the name JSON-quoted.
std::string unknownKeyWarning(std::string_view name);

// The configuration file's bytes: "{", one line per key in record order
// ("api_key", "api_url", "pdf_dir", "json_dir", "quarantine_dir") indented by
// two spaces, "}" with no final line feed; values JSON-escaped.
std::string FormatConfigFile(const Config& cfg);

// The SHA-256 (64 hexadecimal digits) of FormatConfigFile(cfg): the same
// for the same settings, however the file spells them, so that a running
// daemon's settings can be told from the file's.
std::string ConfigDigest(const Config& cfg);

}  // namespace tavel
