#pragma once

#include <iosfwd>

#include "config/config.h"
#include "support/prompt.h"
#include "support/result.h"

namespace tavel {

// The `config` command: offers the current values of the configuration
// file, asks for the five settings, normalises and validates the answers,
// writes the file and creates the configured directories. Every outcome,
// failures included, is a line on the console; the command always ends with
// exit status 0.
void RunConfig(Console& console = stdConsole());

// Asks the five prompts in dialogue order and returns the edited record.
Config promptConfigFields(Console& console, const Config& current);

// Writes the record to systemPaths().config_file in the file's layout,
// replacing any old file in one step (mode 0600 for a new file; an existing
// file keeps its mode and owner).
Status persistConfig(const Config& cfg);

// Creates the JSON directory and, when set, the PDF and quarantine
// directories; a warning line for each one that cannot be created.
void createConfigDirs(const Config& cfg, std::ostream& out);

}  // namespace tavel
