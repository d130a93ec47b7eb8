#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace tavel {

// What the command line hands to the action of the chosen subcommand. `out`
// and `err` are standard output and error in the program (string streams in
// tests); console lines go through them. Flush `out` before reading standard
// input or starting a program that shares the terminal.
struct Invocation {
  std::ostream& out;
  std::ostream& err;
  // Words after the command name: the files of `send`; accepted and
  // ignored by every other action.
  std::vector<std::string> args;
  // update's --version: "latest" unless given, "" for "--version=".
  std::string update_version = {};
  // send's --dry-run.
  bool dry_run = false;
  // install's --resend-every: "" unless given.
  std::string resend_every = {};
  // health's --no-connect, --prometheus and --output ("" unless given).
  bool no_connect = false;
  bool prometheus = false;
  std::string output = {};
  // daemon's and install's --send-missed and --send-on-close.
  bool send_missed = false;
  bool send_on_close = false;
};

// An action runs its command to the end on the calling thread and returns
// the process exit status (0 success, 1 failure). Actions report failure by
// returning 1, never by ending the process themselves.
using Action = int (*)(const Invocation&);

int ConfigCommand(const Invocation& inv);
int DaemonCommand(const Invocation& inv);
int InstallCommand(const Invocation& inv);
int LogsCommand(const Invocation& inv);
int RestartCommand(const Invocation& inv);
int StartCommand(const Invocation& inv);
int StatusCommand(const Invocation& inv);
int StopCommand(const Invocation& inv);
int UninstallCommand(const Invocation& inv);
int UpdateCommand(const Invocation& inv);
int ValidateCommand(const Invocation& inv);
int VersionCommand(const Invocation& inv);
int SendCommand(const Invocation& inv);
int ResendCommand(const Invocation& inv);
int HealthCommand(const Invocation& inv);

// For a command whose logic is not part of this build: writes
// "Error: the <name> command is not available in this build" to `err` and
// returns 1, so that nothing pretends to succeed.
int NotAvailable(const Invocation& inv, std::string_view name);

}  // namespace tavel
