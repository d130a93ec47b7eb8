#include "config/dialogue.h"

#include <ostream>
#include <string_view>
#include <vector>

#include "config/config_file.h"
#include "config/validate.h"
#include "support/durable_file.h"
#include "support/files.h"
#include "support/system_paths.h"

namespace tavel {

namespace {

struct ConfigField {
  std::string_view label;
  std::string Config::*value;
  PromptOptions options;
};

// Dialogue order, which is not the record's order.
const ConfigField kConfigFields[] = {
    {"Morrik WebAPI URL", &Config::ApiUrl, {}},
    {"API Key", &Config::ApiKey, {.masked = true}},
    {"Path to JSON directory (e.g. /home/pi/jsons)", &Config::JsonDir, {}},
    {"Path to PDF directory (optional, e.g. /home/pi/pdfs)", &Config::PdfDir, {.optional = true}},
    {"Path to quarantine directory (optional, e.g. /home/pi/quarantine)",
     &Config::QuarantineDir,
     {.optional = true}},
};

}  // namespace

void RunConfig(Console& console) {
  std::ostream& out = console.out;
  // Whatever could be read is offered, also from a file that failed to
  // load; a missing file starts the dialogue empty.
  Config cfg = LoadConfig().config;

  out << "=== tavel-connect configuration ===\n";
  if (!cfg.ApiUrl.empty() || !cfg.ApiKey.empty()) {
    out << "Current values shown in [brackets]. Press Enter to keep, or type a new value.\n"
        << "Optional fields: enter - to clear the current value.\n"
        << "\n";
  }
  cfg = promptConfigFields(console, cfg);

  if (Status s = NormalizeConfig(cfg); !s.ok()) {
    out << "Configuration is invalid: " << s.error().text() << "\n";
    return;
  }
  if (Status s = ValidateConfig(cfg); !s.ok()) {
    out << "Configuration is invalid: " << s.error().text() << "\n";
    return;
  }
  if (Status s = persistConfig(cfg); !s.ok()) {
    out << "Failed to save config (did you run with sudo?): " << s.error().text() << "\n";
    return;
  }
  createConfigDirs(cfg, out);
  out << "Configuration saved successfully at " << systemPaths().config_file << "\n";
}

Config promptConfigFields(Console& console, const Config& current) {
  Config edited = current;
  for (const ConfigField& field : kConfigFields) {
    edited.*field.value = PromptField(console, field.label, current.*field.value, field.options);
  }
  return edited;
}

Status persistConfig(const Config& cfg) {
  // Rewriting in place would leave an empty or partial file, and a daemon
  // that cannot start, after a power cut during the write.
  return WriteFileAtomic(systemPaths().config_file, FormatConfigFile(cfg), 0600);
}

void createConfigDirs(const Config& cfg, std::ostream& out) {
  std::vector<const std::string*> dirs = {&cfg.JsonDir};
  if (!cfg.PdfDir.empty()) dirs.push_back(&cfg.PdfDir);
  if (!cfg.QuarantineDir.empty()) dirs.push_back(&cfg.QuarantineDir);
  for (const std::string* dir : dirs) {
    if (Status s = EnsureDir(*dir); !s.ok()) {
      out << "Warning: could not create directory " << *dir << ": " << s.error().text() << "\n";
    }
  }
}

}  // namespace tavel
