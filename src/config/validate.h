#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "support/result.h"

namespace tavel {

// The record comes back in every case, also together with an error (see
// the outcomes of loading: a type error keeps the other fields).
struct LoadedConfig {
  Config config;
  Status status;
};

// Reads and normalises the configuration file at systemPaths().config_file.
LoadedConfig LoadConfig();
// The same for a file at `path`.
LoadedConfig LoadConfigFile(const std::string& path);

// Replaces ApiUrl by its normal form; on failure leaves `cfg` unchanged and
// returns "api_url is invalid: <cause>".
Status NormalizeConfig(Config& cfg);

// "scheme://host[:port]" of an http or https URL.
Result<std::string> normalizeBaseURL(std::string_view raw);

// Every problem of the record, in order, as one "invalid configuration: ..."
// error. Creates missing directories and write-tests each one.
Status ValidateConfig(const Config& cfg);

// Makes sure `path` is an existing, writable directory.
Status validateWritableDir(const std::string& path);

}  // namespace tavel
