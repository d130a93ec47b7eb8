#pragma once

#include <string>

namespace tavel {

// The configuration record: five texts, empty meaning "not set".
struct Config {
  std::string ApiKey;         // "api_key"
  std::string ApiUrl;         // "api_url"; normalised after a successful load
  std::string PdfDir;         // "pdf_dir"
  std::string JsonDir;        // "json_dir"
  std::string QuarantineDir;  // "quarantine_dir"

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace tavel
