/*
 * Builds a command's help text from the CLI11 parser tree alone, so it follows whatever commands
 * and options were declared there. CommandHelp collects subcommands, flags and positionals, then
 * writes the sections in a fixed order and leaves out the optional ones that would be empty.
 * FlagRows turns options into pairs of texts, and WriteRows aligns those pairs as it does the
 * commands.
 */
#include "commands/help.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

namespace tavel {

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Two aligned columns, indented by two spaces.
void WriteRows(std::ostream& s, std::string_view title, const Rows& rows) {
  // The longest left text sets the column, so the subtraction below cannot wrap around. With
  // "update" and "send" the width is 6, and the gaps are 2 and 4 spaces.
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  s << '\n' << title << ":\n";
  for (const auto& [left, right] : rows) {
    s << "  " << left << std::string(width - left.size() + 2, ' ') << right << '\n';
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

Rows FlagRows(const std::vector<const CLI::Option*>& flags) {
  Rows rows;
  for (const CLI::Option* opt : flags) {
    std::vector<std::string> names;
    for (const auto& s : opt->get_snames()) names.push_back("-" + s);
    for (const auto& l : opt->get_lnames()) names.push_back("--" + l);
    // Four spaces take the place of "-h, ", so that long names line up whether or not a short one
    // precedes them.
    std::string left = (opt->get_snames().empty() ? "    " : "") + Join(names, ", ");
    if (TakesValue(*opt)) left += " " + opt->get_type_name();
    std::string right = opt->get_description();
    if (!opt->get_default_str().empty()) right += " (default \"" + opt->get_default_str() + "\")";
    rows.emplace_back(std::move(left), std::move(right));
  }
  return rows;
}

}  // namespace

std::string CommandPath(const CLI::App& cmd) {
  if (cmd.get_parent() == nullptr) return cmd.get_name();
  return CommandPath(*cmd.get_parent()) + " " + cmd.get_name();
}

// CLI11 expects no value for a plain flag, so its minimum is 0. An option whose value may be
// omitted would count as a switch too.
bool TakesValue(const CLI::Option& opt) { return opt.get_expected_min() > 0; }

std::string CommandHelp(const CLI::App& cmd) {
  // The filter that accepts everything matters: without one, CLI11 returns only the subcommands
  // selected by the last parse.
  auto subcommands = cmd.get_subcommands([](const CLI::App*) { return true; });
  std::sort(subcommands.begin(), subcommands.end(),
            [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
  const auto flags = cmd.get_options([](const CLI::Option* o) { return o->nonpositional(); });
  // Positionals in the unnamed group only soak up ignored words; the rest
  // mean something and appear in the usage line.
  const auto arguments = cmd.get_options(
      [](const CLI::Option* o) { return o->get_positional() && !o->get_group().empty(); });

  std::ostringstream s;
  const std::string path = CommandPath(cmd);
  s << cmd.get_description() << "\n\nUsage:\n  " << path;
  if (!subcommands.empty()) s << " <command>";
  // Passing true asks for the positional name, so help's own argument appears as " [command]".
  for (const CLI::Option* a : arguments) s << " [" << a->get_name(true) << "]";
  if (!flags.empty()) s << " [flags]";
  s << '\n';
  if (!cmd.get_aliases().empty()) s << "\nAliases:\n  " << Join(cmd.get_aliases(), ", ") << '\n';
  if (!cmd.get_footer().empty()) s << "\nExamples:\n" << cmd.get_footer() << '\n';
  if (!subcommands.empty()) {
    Rows rows;
    for (const CLI::App* sub : subcommands)
      rows.emplace_back(sub->get_name(), sub->get_description());
    WriteRows(s, "Commands", rows);
  }
  if (!flags.empty()) WriteRows(s, "Flags", FlagRows(flags));
  if (!subcommands.empty()) {
    s << "\nRun '" << path << " <command> --help' for more about a command.\n";
  }
  return s.str();
}

}  // namespace tavel
