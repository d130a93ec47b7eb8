#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavel {

// The service manager's sandbox around the daemon and the timer's resend:
// they parse files another system drops and talk to a server across the
// network, so they get only what they need. They stay root (the alarm
// system's files belong to other users) but keep only the capabilities
// that reading and write-testing those files takes; the file system is
// read-only but for the directories the program writes, which come from
// the configuration `install` finds (`writable`). Without one (install
// before config) the file system is left open, so that the daemon runs as
// soon as a configuration is written; `health` then says to run install
// again.
struct Sandbox {
  bool confined = false;
  // The daemon runs with --send-on-close: it takes read leases to tell
  // whether a closed file is still open for writing, which on another
  // user's file takes CAP_LEASE (the daemon's service only).
  bool leases = false;
  // The configured directories, absolute and clean: the watched ones (the
  // configuration check writes a test file there) and the quarantine.
  std::vector<std::string> writable;
};

// The sandbox for the configuration's directories, as given (relative ones
// are taken from "/", the service's working directory); empty ones are
// left out.
Sandbox SandboxFor(const std::vector<std::string>& dirs);

// The [Service] lines of the sandbox, each directive on a line of its own,
// with a comment for a person reading `systemctl cat`. `stateDirectory`:
// the daemon's (it keeps its records there); the resend service has none.
std::string SandboxDirectives(const Sandbox& sandbox, bool stateDirectory);

// How the sandbox of the drop-in at `dropInPath` stands to the directories
// of a configuration: whether there is one, whether it confines the file
// system, and the directories it does not let the program write.
struct SandboxCheck {
  bool installed = false;
  bool confined = false;
  std::vector<std::string> hidden;
  // Whether the service must be installed again to use these directories.
  bool stale() const { return installed && (!confined || !hidden.empty()); }
};
SandboxCheck CheckSandbox(const std::string& dropInPath, const std::vector<std::string>& dirs);

// The line a person reads about a stale sandbox: which directories it does
// not let the service write (or that it was written without a
// configuration), and to run install again.
std::string StaleSandboxText(const SandboxCheck& check);

// A path as a quoted word of a unit file, where "\", "\"", "%" and control
// characters would otherwise mean something else.
std::string UnitFileWord(std::string_view word);

}  // namespace tavel
