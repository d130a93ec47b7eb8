#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_file.h"
#include "support/result.h"

namespace tavel {

// Reads, decodes and normalises the configuration file at
// systemPaths().config_file. The record comes back also with an error: empty
// when the file cannot be read or is not JSON; with every decodable field
// (ApiUrl as written) on a type error or when ApiUrl does not normalise.
LoadedConfig LoadConfig();
// The same for a file at `path`.
LoadedConfig LoadConfigFile(const std::string& path);

// Replaces ApiUrl by its normal form; on failure leaves `cfg` unchanged and
// returns "api_url is invalid: <cause>".
Status NormalizeConfig(Config& cfg);

// "scheme://host[:port]" of an http or https URL: white space trimmed, the
// scheme lower-cased, host and port kept as written, everything else dropped.
// Normalising a normalised URL gives it back unchanged.
Result<std::string> normalizeBaseURL(std::string_view raw);

// Success for a normalised URL without a port or with one from 1 to 65535;
// else "port 99999 is not between 1 and 65535". Kept apart from
// normalizeBaseURL, which keeps the port as written: such a URL still loads,
// and validation names the problem.
Status checkBaseURLPort(std::string_view url);

// Every problem of the record, in order, as one "invalid configuration: ..."
// error. Not a pure check: creates missing directories and write-tests each
// configured one (once per key that names it).
Status ValidateConfig(const Config& cfg);

// The same problems, found without creating or writing anything: a missing
// directory is a problem ("json_dir is not usable: stat /x: no such file or
// directory"); whether a directory is writable is only asked for root.
Status CheckConfig(const Config& cfg);

// Makes sure `path` is an existing, writable directory by creating it when
// missing and then creating and deleting a uniquely named file in it.
Status validateWritableDir(const std::string& path);

}  // namespace tavel
