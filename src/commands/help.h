#pragma once

#include <string>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace tavel {

// The help text of a command in the parser's tree: its description (the
// root carries the long one), usage, aliases, examples, its subcommands
// sorted by name with their short texts, and its flags with default and
// usage text.
std::string CommandHelp(const CLI::App& cmd);

// The names from the root down to `cmd`: "tavel-connect update".
std::string CommandPath(const CLI::App& cmd);

// True when the option takes a value (as opposed to a switch like --help).
bool TakesValue(const CLI::Option& opt);

}  // namespace tavel
