/*
 * Turns the parser's command tree into a completion script for bash, zsh or fish. CompletionScript
 * flattens the tree once into a list of nodes, root first, and one generator writes that list out
 * as shell functions keyed by command path. The path ties the two sides together: the script
 * rebuilds it from the typed words and looks up subcommands, flags and flag values under it, so
 * both must join names with a single space. Paths and descriptions are quoted for the shell
 * concerned before they enter the script.
 */
#include "commands/completion.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>
#include <vector>

#include "commands/help.h"

// The scripts are written here because the parser generates none. All three
// follow the same walk: skip flags (and the value of a flag that takes one),
// descend while a word names a subcommand, then offer the flag's suggested
// value, the command's flags or its subcommands.

namespace tavel {

namespace {

struct Named {
  std::string name;
  std::string description;
};

struct Flag {
  std::string short_name;  // "h", or empty
  std::string long_name;   // "help"
  std::string description;
  // Tells the script's walk to skip the word after the flag, which would otherwise be read as a
  // subcommand or an argument.
  bool takes_value = false;
  std::string suggestion;  // the default value, offered after the flag
};

// One command of the tree; `path` is the names below the root ("" for the
// root itself, "completion bash").
struct Node {
  // Being empty for the root, it makes the root's "path flag" keys begin with a space, as in "
  // --help"; the scripts build the same key from an empty node.
  std::string path;
  std::vector<Named> commands;
  std::vector<Flag> flags;
  bool files = false;  // the words after the command are file names
};

// The filter accepts everything because CLI11, asked without one, gives just the subcommands
// parsed on the current command line. Sorting by name makes the script independent of the order of
// registration.
std::vector<Named> SortedSubcommands(const CLI::App& cmd) {
  std::vector<Named> out;
  for (const CLI::App* sub : cmd.get_subcommands([](const CLI::App*) { return true; })) {
    out.push_back({sub->get_name(), sub->get_description()});
  }
  std::sort(out.begin(), out.end(), [](const Named& a, const Named& b) { return a.name < b.name; });
  return out;
}

// Appends the node of `cmd`, then those of its subcommands depth first, so a command comes before
// its children. `root` is handed down unchanged to recognise the top-level "help" and to lend it
// the root's list. A deeper command named "help" keeps its own.
void Collect(const CLI::App& root, const CLI::App& cmd, const std::string& path,
             std::vector<Node>& nodes) {
  Node node{path, SortedSubcommands(cmd), {}};
  // A command counts as taking files when one of its positionals carries exactly the type name
  // kFileArguments, so the command's definition has to set that name.
  node.files = !cmd.get_options([](const CLI::Option* o) {
                     return o->get_positional() && o->get_type_name() == kFileArguments;
                   })
                    .empty();
  // "help" takes a command name as its argument.
  if (cmd.get_parent() == &root && cmd.get_name() == "help")
    node.commands = SortedSubcommands(root);
  for (const CLI::Option* opt :
       cmd.get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
    for (const auto& l : opt->get_lnames()) {
      // One entry for each long name, all with the option's first short name; an option that has
      // no long name gives no entry. The default string becomes the suggestion and is empty when
      // the option has none.
      node.flags.push_back({opt->get_snames().empty() ? "" : opt->get_snames().front(), l,
                            opt->get_description(), TakesValue(*opt), opt->get_default_str()});
    }
  }
  nodes.push_back(std::move(node));
  // Follows the command's real subcommands, not the list stored in its node. The names lent to
  // "help" therefore get no nodes below it: after "help send" the path is "help send", which
  // matches nothing, and the scripts offer nothing more.
  for (const CLI::App* sub : cmd.get_subcommands([](const CLI::App*) { return true; })) {
    Collect(root, *sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), nodes);
  }
}

// Single-quoted for sh-like shells (bash, zsh).
std::string Quote(std::string_view s) {
  // These shells have no escape inside single quotes, so the string is closed, an escaped quote
  // added and the string opened again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Single-quoted for fish, where backslash and quote are escaped inside.
std::string FishQuote(std::string_view s) {
  // Here it's becomes 'it\'s', with no need to close the string.
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Joined with single spaces, the form in which compgen -W splits its list again; a name with a
// space in it would come out as two.
std::string Words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::vector<std::string> CommandNames(const Node& n) {
  std::vector<std::string> out;
  for (const auto& c : n.commands) out.push_back(c.name);
  return out;
}

// The dashes are added here, short name first: "h" and "help" give "-h" and "--help".
std::vector<std::string> FlagNames(const Node& n) {
  std::vector<std::string> out;
  for (const auto& f : n.flags) {
    if (!f.short_name.empty()) out.push_back("-" + f.short_name);
    out.push_back("--" + f.long_name);
  }
  return out;
}

// Shell-neutral names for the script's helper functions.
std::string FunctionPrefix(const std::string& program) {
  // Dashes become underscores, so "a-b" gives "__a_b". The bash and zsh generators cut the first
  // two characters off and put one underscore back for the entry function "_a_b", which keeps it
  // apart from helpers such as "__a_b_commands".
  std::string out = "__";
  for (char c : program) out += (c == '-') ? '_' : c;
  return out;
}

// A function, the same in bash and zsh, that succeeds when the words after
// command $1 are file names.
std::string FilesFunction(const std::string& fn, const std::vector<Node>& nodes) {
  // If no command takes files the case has no arms, and the function simply reaches its "return
  // 1".
  std::string out = "# Succeeds when the words after command $1 are file names.\n" + fn +
                    "_files() {\n  case \"$1\" in\n";
  for (const Node& n : nodes) {
    if (n.files) out += "    " + Quote(n.path) + ") return 0 ;;\n";
  }
  return out + "  esac\n  return 1\n}\n\n";
}

// The helpers answer by printing words, which the entry function captures with $(...); the flag
// value helper also answers by its exit status.
std::string BashScript(const std::string& program, const std::vector<Node>& nodes) {
  const std::string fn = FunctionPrefix(program);
  std::ostringstream s;
  s << "# bash completion for " << program << "\n"
    << "# Load it with: source <(" << program << " completion bash)\n\n"
    << "# The subcommands of a command, given by its path below the root.\n"
    << fn << "_commands() {\n  case \"$1\" in\n";
  for (const Node& n : nodes) {
    // Commands without subcommands get no arm: the lookup then prints nothing, just as it does for
    // a path it does not know.
    if (!n.commands.empty())
      s << "    " << Quote(n.path) << ") echo " << Quote(Words(CommandNames(n))) << " ;;\n";
  }
  s << "  esac\n}\n\n# The flags of a command.\n" << fn << "_flags() {\n  case \"$1\" in\n";
  for (const Node& n : nodes)
    s << "    " << Quote(n.path) << ") echo " << Quote(Words(FlagNames(n))) << " ;;\n";
  s << "  esac\n}\n\n"
    << "# Succeeds, printing the suggested values, when flag $2 of command $1 takes a value.\n"
    << fn << "_flag_values() {\n  case \"$1 $2\" in\n";
  for (const Node& n : nodes) {
    for (const Flag& f : n.flags) {
      // Only flags with a value get an arm, so reaching the default arm, and failing, means that
      // the next word is not this flag's value.
      if (!f.takes_value) continue;
      s << "    " << Quote(n.path + " --" + f.long_name);
      if (!f.short_name.empty()) s << " | " << Quote(n.path + " -" + f.short_name);
      // An empty suggestion is echoed too: the success tells the walk to skip a word, while the
      // output only says what to offer.
      s << ") echo " << Quote(f.suggestion) << " ;;\n";
    }
  }
  // The walk covers the words before the cursor. `more` drops to 0 at the first word that names no
  // subcommand, so a later argument that happens to equal a command name cannot move `node`. The
  // previous word is tested first, since after a flag with a value even a word with a leading dash
  // is that value; COMP_CWORD > 1 keeps the program name out of this test. For "completion ba",
  // node is "completion" and compgen keeps the names beginning with "ba".
  s << "    *) return 1 ;;\n  esac\n}\n\n"
    << FilesFunction(fn, nodes) << "_" << fn.substr(2) << "() {\n"
    << "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
    << "  local node='' word i more=1 values\n"
    << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
    << "    word=\"${COMP_WORDS[i]}\"\n"
    << "    if [[ $word == -* ]]; then\n"
    << "      if " << fn << "_flag_values \"$node\" \"$word\" >/dev/null; then ((i++)); fi\n"
    << "      continue\n"
    << "    fi\n"
    << "    if ((more)) && [[ \" $(" << fn << "_commands \"$node\") \" == *\" $word \"* ]]; then\n"
    << "      node=\"${node:+$node }$word\"\n"
    << "    else\n"
    << "      more=0\n"
    << "    fi\n"
    << "  done\n"
    << "  COMPREPLY=()\n"
    << "  if ((COMP_CWORD > 1)) && values=$(" << fn << "_flag_values \"$node\" \"$prev\"); then\n"
    << "    COMPREPLY=($(compgen -W \"$values\" -- \"$cur\"))\n"
    << "  elif [[ $cur == -* ]]; then\n"
    << "    COMPREPLY=($(compgen -W \"$(" << fn << "_flags \"$node\")\" -- \"$cur\"))\n"
    << "  elif " << fn << "_files \"$node\"; then\n"
    << "    compopt -o filenames 2>/dev/null\n"
    << "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
    << "  elif ((more)); then\n"
    << "    COMPREPLY=($(compgen -W \"$(" << fn << "_commands \"$node\")\" -- \"$cur\"))\n"
    << "  fi\n"
    << "}\n\n"
    << "complete -F _" << fn.substr(2) << " " << program << "\n";
  return s.str();
}

// "name:description" entries for zsh's _describe; a colon in the name would
// end it early.
std::string Described(std::string_view name, std::string_view description) {
  // The name "a:b" with description "c" gives 'a\:b:c'. Colons in the description need no escape,
  // as the first bare colon has already ended the name.
  std::string out;
  for (char c : name) {
    if (c == ':') out += '\\';
    out += c;
  }
  return Quote(out + ":" + std::string(description));
}

// Unlike the bash helpers, these answer through the array `reply`, because _describe takes its
// entries, with their descriptions, from an array.
std::string ZshScript(const std::string& program, const std::vector<Node>& nodes) {
  const std::string fn = FunctionPrefix(program);
  std::ostringstream s;
  s << "#compdef " << program << "\n"
    << "# zsh completion for " << program << "\n"
    << "# Load it with: source <(" << program << " completion zsh)\n"
    << "# or save it as _" << program << " in a directory of $fpath.\n\n"
    << "# Sets reply to the subcommands of a command, given by its path below the root.\n"
    << fn << "_commands() {\n  case $1 in\n";
  for (const Node& n : nodes) {
    if (n.commands.empty()) continue;
    s << "    (" << Quote(n.path) << ") reply=(";
    for (const auto& c : n.commands) s << "\n      " << Described(c.name, c.description);
    s << "\n    ) ;;\n";
  }
  // The default arm has to empty `reply`: the helpers are called repeatedly during one completion,
  // and the entries of an earlier call would otherwise be offered for an unknown path.
  s << "    (*) reply=() ;;\n  esac\n}\n\n"
    << "# Sets reply to the flags of a command.\n"
    << fn << "_flags() {\n  case $1 in\n";
  for (const Node& n : nodes) {
    s << "    (" << Quote(n.path) << ") reply=(";
    for (const Flag& f : n.flags) {
      if (!f.short_name.empty()) s << "\n      " << Described("-" + f.short_name, f.description);
      s << "\n      " << Described("--" + f.long_name, f.description);
    }
    s << "\n    ) ;;\n";
  }
  s << "    (*) reply=() ;;\n  esac\n}\n\n"
    << "# Succeeds, setting reply to the suggested values, when flag $2 of command $1 takes a "
       "value.\n"
    << fn << "_flag_values() {\n  case \"$1 $2\" in\n";
  for (const Node& n : nodes) {
    for (const Flag& f : n.flags) {
      if (!f.takes_value) continue;
      s << "    (" << Quote(n.path + " --" + f.long_name);
      if (!f.short_name.empty()) s << "|" << Quote(n.path + " -" + f.short_name);
      // An empty suggestion becomes an empty array, not an array with one empty string, which
      // compadd would take as a candidate.
      s << ") reply=(" << (f.suggestion.empty() ? "" : Quote(f.suggestion)) << ") ;;\n";
    }
  }
  // The program is word 1 in zsh, hence the walk from 2 and the test CURRENT > 2. `reply` is
  // declared local in the entry function and the helpers assign to it through dynamic scope, so
  // nothing leaks into the user's shell. The subscript (Ie) gives the index of an exact match, or
  // 0. At the end, a file autoloaded from $fpath is running as the function _program and must
  // complete at once; a sourced one registers the entry function instead.
  s << "    (*) return 1 ;;\n  esac\n}\n\n"
    << FilesFunction(fn, nodes) << "_" << fn.substr(2) << "() {\n"
    << "  local node='' word i more=1\n"
    << "  local -a reply names\n"
    << "  for ((i = 2; i < CURRENT; i++)); do\n"
    << "    word=${words[i]}\n"
    << "    if [[ $word == -* ]]; then\n"
    << "      if " << fn << "_flag_values \"$node\" \"$word\"; then ((i++)); fi\n"
    << "      continue\n"
    << "    fi\n"
    << "    " << fn << "_commands \"$node\"\n"
    << "    names=(${reply%%:*})\n"
    << "    if ((more && ${names[(Ie)$word]})); then\n"
    << "      node=${node:+$node }$word\n"
    << "    else\n"
    << "      more=0\n"
    << "    fi\n"
    << "  done\n"
    << "  if ((CURRENT > 2)) && " << fn << "_flag_values \"$node\" \"${words[CURRENT-1]}\"; then\n"
    << "    compadd -a reply\n"
    << "  elif [[ ${words[CURRENT]} == -* ]]; then\n"
    << "    " << fn << "_flags \"$node\"\n"
    << "    _describe -t flags flag reply\n"
    << "  elif " << fn << "_files \"$node\"; then\n"
    << "    _files\n"
    << "  elif ((more)); then\n"
    << "    " << fn << "_commands \"$node\"\n"
    << "    _describe -t commands command reply\n"
    << "  fi\n"
    << "}\n\n"
    << "if [[ ${funcstack[1]} == _" << program << " ]]; then\n"
    << "  _" << fn.substr(2) << " \"$@\"\n"
    << "else\n"
    << "  compdef _" << fn.substr(2) << " " << program << "\n"
    << "fi\n";
  return s.str();
}

// There is no entry function for fish: the script ends in a list of `complete` lines, and the
// condition of each works out afresh, through the _state helper, which command the typed words
// name.
std::string FishScript(const std::string& program, const std::vector<Node>& nodes) {
  const std::string fn = FunctionPrefix(program);
  std::ostringstream s;
  s << "# fish completion for " << program << "\n"
    << "# Load it with: " << program << " completion fish | source\n"
    << "# or save it as ~/.config/fish/completions/" << program << ".fish.\n\n"
    << "# The subcommands of a command, given by its path below the root.\n"
    << "function " << fn << "_commands\n    switch $argv[1]\n";
  for (const Node& n : nodes) {
    if (n.commands.empty()) continue;
    // One name per line, because fish splits command output at line ends and `contains` compares
    // whole items.
    s << "        case " << FishQuote(n.path) << "\n            printf '%s\\n'";
    for (const auto& c : n.commands) s << " " << FishQuote(c.name);
    s << "\n";
  }
  s << "    end\nend\n\n"
    << "# Succeeds when flag $argv[2] of command $argv[1] takes a value.\n"
    << "function " << fn << "_flag_takes_value\n    switch \"$argv[1] $argv[2]\"\n";
  for (const Node& n : nodes) {
    for (const Flag& f : n.flags) {
      if (!f.takes_value) continue;
      s << "        case " << FishQuote(n.path + " --" + f.long_name);
      if (!f.short_name.empty()) s << " " << FishQuote(n.path + " -" + f.short_name);
      // Success is the whole answer here; the suggestion itself is given by the flag's `complete`
      // line further down.
      s << "\n            return 0\n";
    }
  }
  // `commandline -opc` gives the words before the cursor, with the program first, which is
  // dropped. `string trim` removes the space that joining a word to the root's empty path leaves
  // in front. The closing `complete -f` turns file names off for the program as a whole, so that a
  // command has to ask for them.
  s << "    end\n    return 1\nend\n\n"
    << "# Prints \"more\" or \"done\" (whether a subcommand may still follow), then\n"
    << "# \"/\" and the path of the command that the words typed so far name.\n"
    << "function " << fn << "_state\n"
    << "    set -l words (commandline -opc)\n"
    << "    set -e words[1]\n"
    << "    set -l node ''\n"
    << "    set -l more more\n"
    << "    set -l skip 0\n"
    << "    for word in $words\n"
    << "        if test $skip -eq 1\n"
    << "            set skip 0\n"
    << "            continue\n"
    << "        end\n"
    << "        if string match -q -- '-*' $word\n"
    << "            if " << fn << "_flag_takes_value \"$node\" $word\n"
    << "                set skip 1\n"
    << "            end\n"
    << "            continue\n"
    << "        end\n"
    << "        if test $more = more; and contains -- $word (" << fn << "_commands \"$node\")\n"
    << "            set node (string trim -- \"$node $word\")\n"
    << "        else\n"
    << "            set more done\n"
    << "        end\n"
    << "    end\n"
    << "    printf '%s\\n' $more \"/$node\"\n"
    << "end\n\n"
    << "# The words typed so far name command $argv[1] (and a subcommand may follow).\n"
    << "function " << fn << "_in\n"
    << "    set -l state (" << fn << "_state)\n"
    << "    test \"$state[2]\" = \"/$argv[1]\"\n"
    << "end\n\n"
    << "function " << fn << "_at\n"
    << "    set -l state (" << fn << "_state)\n"
    << "    test \"$state[1]\" = more; and test \"$state[2]\" = \"/$argv[1]\"\n"
    << "end\n\n"
    << "complete -c " << program << " -f\n";
  for (const Node& n : nodes) {
    // Quoted twice: fish evaluates the condition as a command of its own, so the path needs quotes
    // inside it, and the whole needs quotes on the `complete` line. Path "config" with prefix
    // "__a_b" gives '__a_b_at \'config\''.
    const std::string at = FishQuote(fn + "_at " + FishQuote(n.path));
    for (const auto& c : n.commands) {
      s << "complete -c " << program << " -n " << at << " -a " << FishQuote(c.name) << " -d "
        << FishQuote(c.description) << "\n";
    }
    // Flags and file names may also follow arguments, so their condition looks at the path alone,
    // whereas subcommands need the stricter _at. -F lifts the general ban on file names for this
    // command.
    const std::string in = FishQuote(fn + "_in " + FishQuote(n.path));
    if (n.files) s << "complete -c " << program << " -n " << in << " -F\n";
    for (const Flag& f : n.flags) {
      s << "complete -c " << program << " -n " << in;
      if (!f.short_name.empty()) s << " -s " << f.short_name;
      s << " -l " << f.long_name;
      // -x makes the flag require a value and keeps file names out of the offer, leaving the
      // suggestion.
      if (f.takes_value) s << " -x -a " << FishQuote(f.suggestion);
      s << " -d " << FishQuote(f.description) << "\n";
    }
  }
  return s.str();
}

}  // namespace

// The root's name is used as the program name, in the generated function names and in the
// registration, but never as part of a path. Whatever is neither "bash" nor "zsh" gets the fish
// script, so the caller has to check `shell` first.
std::string CompletionScript(const CLI::App& root, std::string_view shell) {
  std::vector<Node> nodes;
  Collect(root, root, "", nodes);
  const std::string& program = root.get_name();
  if (shell == "bash") return BashScript(program, nodes);
  if (shell == "zsh") return ZshScript(program, nodes);
  return FishScript(program, nodes);
}

}  // namespace tavel
