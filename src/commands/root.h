#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/actions.h"

namespace tavel {

// A flag of a command, as declared to the parser: a string flag takes a
// value (shown with its default, if any), a switch takes none. What it
// receives reaches the action through the Invocation member it names.
struct FlagSpec {
  std::string_view name;  // with its dashes: "--version"
  std::string_view usage;
  std::string Invocation::*text = nullptr;  // a string flag's value goes here
  std::string_view default_value = {};      // a string flag's value when not given
  bool Invocation::*set = nullptr;          // a switch: true when given
};

// One subcommand as fixed data; the tree is built from a table of these,
// in table order.
struct CommandSpec {
  std::string_view use;
  std::string_view short_text;
  Action action;
  std::string_view example = {};
  std::span<const FlagSpec> flags = {};
  // The command takes file names after its name, called this in its usage
  // line ("FILE...") and completed as files by the shells; without it
  // further words are accepted and ignored. Either way they reach the
  // action as Invocation::args.
  std::string_view arguments = {};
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
