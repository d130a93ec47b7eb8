#include "commands/root.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <iostream>
#include <list>
#include <utility>

#include "commands/completion.h"
#include "commands/help.h"
#include "support/logger.h"

namespace tavel {

namespace {

// The root command: no action of its own.
constexpr std::string_view kUse = "tavel-connect";
constexpr std::string_view kAliases[] = {"morrik-tavel-connect", "tlvc", "mtlvc", "tavelc"};
constexpr std::string_view kLong =
    "A lightweight Raspberry Pi tool that automatically uploads PDF and JSON files to the Morrik "
    "API.";

constexpr FlagSpec kUpdateFlags[] = {
    {"--version", "Version to download (e.g. v1.2.3), defaults to latest",
     &Invocation::update_version, "latest"},
};
constexpr FlagSpec kInstallFlags[] = {
    {"--resend-every", "Also install a systemd timer that runs 'resend' at this interval (e.g. 5m)",
     &Invocation::resend_every},
    {"--send-missed", "Run the daemon with --send-missed", nullptr, {}, &Invocation::send_missed},
    {"--send-on-close",
     "Run the daemon with --send-on-close",
     nullptr,
     {},
     &Invocation::send_on_close},
};
constexpr FlagSpec kDaemonFlags[] = {
    {"--send-missed",
     "At start, send the files that arrived while the daemon was stopped",
     nullptr,
     {},
     &Invocation::send_missed},
    {"--send-on-close",
     "Send a whole file as soon as its writer closes it or it is moved in, without the 2 s quiet "
     "period",
     nullptr,
     {},
     &Invocation::send_on_close},
};
constexpr FlagSpec kSendFlags[] = {
    {"--dry-run",
     "Show the requests that would be made, without a server",
     nullptr,
     {},
     &Invocation::dry_run},
};

constexpr FlagSpec kHealthFlags[] = {
    {"--no-connect",
     "Skip the connection test to the API's host",
     nullptr,
     {},
     &Invocation::no_connect},
    {"--prometheus",
     "Print the figures in the Prometheus text format",
     nullptr,
     {},
     &Invocation::prometheus},
    {"--output",
     "Write the Prometheus figures to this file, replacing it whole (implies --prometheus)",
     &Invocation::output},
};

constexpr CommandSpec kSubcommands[] = {
    {"config", "Create or update the local configuration", ConfigCommand},
    {"daemon", "Run the file watcher in foreground mode", DaemonCommand,
     "  tavel-connect daemon\n  tavel-connect daemon --send-missed\n"
     "  tavel-connect daemon --send-on-close",
     kDaemonFlags},
    {"install", "Install and start the systemd service", InstallCommand,
     "  tavel-connect install\n  tavel-connect install --resend-every 5m\n"
     "  tavel-connect install --send-on-close",
     kInstallFlags},
    {"logs", "Show recent service logs and follow output", LogsCommand},
    {"restart", "Restart the tavel-connect service", RestartCommand},
    {"start", "Start the tavel-connect service", StartCommand},
    {"status", "Show the status of the tavel-connect service", StatusCommand},
    {"stop", "Stop the tavel-connect service", StopCommand},
    {"uninstall", "Remove the service from systemd", UninstallCommand},
    {"update", "Download the latest binary and restart the service", UpdateCommand,
     "  tavel-connect update\n  tavel-connect update --version v1.2.3", kUpdateFlags},
    {"validate", "Validate configuration and directory accessibility", ValidateCommand},
    {"version", "Show the installed version", VersionCommand},
    // Operator's tools beyond the service: what the daemon does not send by
    // itself (files written while it was stopped, the quarantine).
    {"send", "Send files to the API now, as the daemon would", SendCommand,
     "  tavel-connect send /srv/alarm/json/alarm.json /srv/alarm/pdf/E-2024-17.pdf\n"
     "  tavel-connect send --dry-run alarm.json",
     kSendFlags, "FILE..."},
    {"resend", "Send the files in the quarantine directory again", ResendCommand},
    {"health", "Check the service, configuration, server, deliveries and quarantine", HealthCommand,
     "  tavel-connect health\n"
     "  tavel-connect health --no-connect\n"
     "  tavel-connect health --prometheus --output "
     "/var/lib/prometheus/node-exporter/tavel_connect.prom",
     kHealthFlags},
};

constexpr std::string_view kCompletionExample =
    "  source <(tavel-connect completion bash)\n"
    "  tavel-connect completion zsh > \"${fpath[1]}/_tavel-connect\"\n"
    "  tavel-connect completion fish > ~/.config/fish/completions/tavel-connect.fish";

std::string Str(std::string_view s) { return std::string(s); }

// The parser's tree for one run, and the values the parser writes into.
// Parsing finishes before anything runs, so a parse error runs nothing.
class CommandLine {
 public:
  explicit CommandLine(std::span<const CommandSpec> commands);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  int Run(std::vector<std::string> args, std::ostream& out, std::ostream& err);

 private:
  CLI::App* Add(CLI::App& parent, std::string_view name, std::string_view description);
  void IgnoreExtraWords(CLI::App& cmd);
  void AcceptEmptyValues(std::vector<std::string>& args) const;
  CLI::App& Chosen();
  const CLI::App& LeftOverAt();
  int Dispatch(const CLI::App& chosen, std::ostream& out, std::ostream& err);
  int ShowHelpTopic(std::ostream& out, std::ostream& err);

  CLI::App root_{Str(kLong), Str(kUse)};
  CLI::App* help_ = nullptr;
  CLI::App* completion_ = nullptr;
  std::vector<std::pair<const CLI::App*, Action>> actions_;
  std::vector<std::pair<const CLI::App*, std::string_view>> shells_;
  std::vector<std::string> words_;
  // Where the parser writes flag values, one per declared flag.
  struct FlagValue {
    const CLI::App* cmd;
    const FlagSpec* flag;
    std::string text;
    bool set = false;
  };
  std::list<FlagValue> flag_values_;
};

// "Error: ..." and where to read about usage; the exit status of a usage
// error.
int UsageError(std::string_view message, const CLI::App& at, std::ostream& err) {
  err << "Error: " << message << "\nRun '" << CommandPath(at) << " --help' for usage.\n";
  return 1;
}

std::string UnknownCommand(std::string_view word, const CLI::App& at) {
  return "unknown command \"" + Str(word) + "\" for \"" + CommandPath(at) + "\"";
}

// The parser's own texts, reworded where a person would not recognise them.
std::string ParseErrorText(const CLI::ParseError& e, const CLI::App& at) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    const std::vector<std::string> rest = at.remaining();
    if (!rest.empty()) {
      const std::string& word = rest.front();
      if (word.starts_with('-')) return "unknown flag: " + word.substr(0, word.find('='));
      return UnknownCommand(word, at);
    }
  }
  const std::string text = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr && text.ends_with(" missing")) {
    // "--version: 1 required TEXT missing"
    return "flag needs an argument: " + text.substr(0, text.find(':'));
  }
  return text;
}

const CLI::App* FindSubcommand(const CLI::App& cmd, const std::string& name) {
  auto found = cmd.get_subcommands([&](const CLI::App* sub) { return sub->check_name(name); });
  return found.empty() ? nullptr : found.front();
}

CommandLine::CommandLine(std::span<const CommandSpec> commands) {
  root_.set_help_flag("-h,--help", "Show help for " + Str(kUse));
  for (std::string_view alias : kAliases) root_.alias(Str(alias));
  root_.require_subcommand(0, 1);
  for (const CommandSpec& command : commands) {
    CLI::App* cmd = Add(root_, command.use, command.short_text);
    cmd->footer(Str(command.example));
    for (const FlagSpec& flag : command.flags) {
      FlagValue& value = flag_values_.emplace_back(FlagValue{cmd, &flag, Str(flag.default_value)});
      if (flag.text != nullptr) {
        cmd->add_option(Str(flag.name), value.text, Str(flag.usage))
            ->type_name("string")
            ->default_str(Str(flag.default_value))
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      } else {
        cmd->add_flag(Str(flag.name), value.set, Str(flag.usage));
      }
    }
    if (command.arguments.empty()) {
      IgnoreExtraWords(*cmd);
    } else {
      cmd->add_option(Str(command.arguments), words_)
          ->group("Arguments")
          ->type_name(Str(kFileArguments));
    }
    actions_.emplace_back(cmd, command.action);
  }

  help_ = Add(root_, "help", "Show help for any command");
  help_->add_option("command", words_, "the command to show help for")->group("Arguments");

  // No catch-all here: a word that names no shell is an error.
  completion_ = Add(root_, "completion", "Print a shell completion script (bash, fish, zsh)");
  completion_->footer(Str(kCompletionExample));
  for (std::string_view shell : kCompletionShells) {
    CLI::App* cmd = Add(*completion_, shell, "Print the completion script for " + Str(shell));
    IgnoreExtraWords(*cmd);
    shells_.emplace_back(cmd, shell);
  }
}

CLI::App* CommandLine::Add(CLI::App& parent, std::string_view name, std::string_view description) {
  CLI::App* cmd = parent.add_subcommand(Str(name), Str(description));
  cmd->set_help_flag("-h,--help", "Show help for " + Str(name));
  return cmd;
}

// Further words are accepted and ignored. A positional in the unnamed group
// takes them; allow_extras() would take unknown flags along with them.
void CommandLine::IgnoreExtraWords(CLI::App& cmd) { cmd.add_option("args", words_)->group(""); }

// The parser reads "--version=" as a flag without its value, but an empty
// value is a value (update then falls back to its default). Only for flags
// with a default: for the others an empty value means nothing, and the
// parser's error says so.
void CommandLine::AcceptEmptyValues(std::vector<std::string>& args) const {
  for (std::size_t i = 0; i < args.size(); ++i) {
    for (const FlagValue& value : flag_values_) {
      if (value.flag->text != nullptr && !value.flag->default_value.empty() &&
          args[i] == Str(value.flag->name) + "=") {
        args[i] = Str(value.flag->name);
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(++i), "");
        break;
      }
    }
  }
}

// The deepest command the parser selected (the root when none).
CLI::App& CommandLine::Chosen() {
  CLI::App* cmd = &root_;
  for (auto subs = cmd->get_subcommands(); !subs.empty(); subs = cmd->get_subcommands()) {
    cmd = subs.front();
  }
  return *cmd;
}

// The first command from the root down that was left with words it does
// not know (the chosen command when there is none): where an error points.
const CLI::App& CommandLine::LeftOverAt() {
  CLI::App* cmd = &root_;
  while (cmd->remaining().empty()) {
    const auto subs = cmd->get_subcommands();
    if (subs.empty()) break;
    cmd = subs.front();
  }
  return *cmd;
}

int CommandLine::Run(std::vector<std::string> args, std::ostream& out, std::ostream& err) {
  // Words after "--" are positional whatever they look like. They are split
  // off here because the parser hands "--" back to the parent command once a
  // subcommand's catch-all holds a word, and then fails on what follows.
  std::vector<std::string> after_dashes;
  if (auto dashes = std::find(args.begin(), args.end(), "--"); dashes != args.end()) {
    after_dashes.assign(dashes + 1, args.end());
    args.erase(dashes, args.end());
  }
  AcceptEmptyValues(args);
  std::reverse(args.begin(), args.end());  // the parser takes the last argument first
  try {
    root_.parse(args);
  } catch (const CLI::CallForHelp&) {
    out << CommandHelp(Chosen());
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App& at = LeftOverAt();
    return UsageError(ParseErrorText(e, at), at, err);
  }
  CLI::App& chosen = Chosen();
  if (&chosen == &root_ || &chosen == completion_) {
    // Commands that only group others: a word must name one of them.
    if (!after_dashes.empty())
      return UsageError(UnknownCommand(after_dashes.front(), chosen), chosen, err);
    out << CommandHelp(chosen);
    return 0;
  }
  words_.insert(words_.end(), after_dashes.begin(), after_dashes.end());
  return Dispatch(chosen, out, err);
}

int CommandLine::Dispatch(const CLI::App& chosen, std::ostream& out, std::ostream& err) {
  if (&chosen == help_) return ShowHelpTopic(out, err);
  for (const auto& [cmd, shell] : shells_) {
    if (cmd == &chosen) {
      out << CompletionScript(root_, shell);
      return 0;
    }
  }
  for (const auto& [cmd, action] : actions_) {
    if (cmd != &chosen) continue;
    Invocation inv{out, err, std::move(words_)};
    for (const FlagValue& value : flag_values_) {
      if (value.cmd != cmd) continue;
      if (value.flag->text != nullptr) inv.*(value.flag->text) = value.text;
      if (value.flag->set != nullptr) inv.*(value.flag->set) = value.set;
    }
    return action(inv);
  }
  return UsageError("no action for this command", chosen, err);  // every leaf has one
}

// "help" alone is the root's help; "help update" is update's.
int CommandLine::ShowHelpTopic(std::ostream& out, std::ostream& err) {
  const CLI::App* cmd = &root_;
  for (const std::string& word : words_) {
    const CLI::App* sub = FindSubcommand(*cmd, word);
    if (sub == nullptr) return UsageError(UnknownCommand(word, *cmd), *cmd, err);
    cmd = sub;
  }
  out << CommandHelp(*cmd);
  return 0;
}

}  // namespace

std::span<const CommandSpec> Subcommands() { return kSubcommands; }

int Execute(std::span<const CommandSpec> commands, std::vector<std::string> args, std::ostream& out,
            std::ostream& err) {
  try {
    CommandLine command_line(commands);
    return command_line.Run(std::move(args), out, err);
  } catch (const CLI::Error& e) {  // a tree the parser refuses to build
    err << "Error: " << e.what() << '\n';
    return 1;
  }
}

int Execute(int argc, char** argv) {
  // A reader that goes away (a pipe into `head`, a restarted journal) must
  // cost a failed write, which every writer here ignores or reports, not
  // the process: the daemon would lose the files in its quiet periods and
  // in flight. So must a write past a file size limit (EFBIG: a quarantine
  // copy or the state fails with its record). Programs this one starts get
  // the default actions back.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = Execute(Subcommands(), std::move(args), std::cout, std::cerr);
  // Records a stalled reader has not taken yet are written now, or
  // counted, before the process ends with them.
  logger().Finish();
  return status;
}

}  // namespace tavel
