#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/actions.h"

namespace tavel {

// A command's string flag, as declared to the parser.
struct StringFlag {
  std::string_view name;  // with its dashes: "--version"
  std::string_view default_value;
  std::string_view usage;
};

// One subcommand as fixed data; the tree is built from a table of these,
// in table order.
struct CommandSpec {
  std::string_view use;
  std::string_view short_text;
  Action action;
  std::string_view example = {};
  // Its value reaches the action as Invocation::update_version: update's
  // --version is the program's only flag.
  const StringFlag* flag = nullptr;
};

// The program's subcommands in registration order.
std::span<const CommandSpec> Subcommands();

// Parses the process arguments, runs the chosen command and returns the
// process exit status.
int Execute(int argc, char** argv);

// The same for `args` (without the program name) over `commands`, with
// standard output and error replaced by `out` and `err`.
int Execute(std::span<const CommandSpec> commands, std::vector<std::string> args, std::ostream& out,
            std::ostream& err);

}  // namespace tavel
