#include "service/service_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <span>
#include <thread>

#include "service/unit_file.h"
#include "support/process.h"
#include "support/system_paths.h"

namespace tavel {

namespace {

const std::string kService(kServiceName);
const std::string kResendService(kResendServiceName);
const std::string kResendTimer(kResendTimerName);

Status systemctl(std::vector<std::string> args) {
  return RunProgram("systemctl", std::move(args), Streams::kDetached);
}

// The program's own status is not passed on: an exit status of 3 comes out as 1, the same as a
// program that was not found.
int attachedExitStatus(std::string program, std::vector<std::string> args) {
  return RunProgram(std::move(program), std::move(args), Streams::kAttached).ok() ? 0 : 1;
}

}  // namespace

namespace {

// The failure text is a prefix that the error is appended to, so it ends in a colon and a space.
struct Step {
  std::vector<std::string> args;
  const char* failure;
};

// What a program said, on one line: its lines trimmed and joined by "; ".
std::string oneLine(const std::string& said) {
  std::string line;
  std::size_t start = 0;
  while (start < said.size()) {
    std::size_t end = said.find('\n', start);
    if (end == std::string::npos) end = said.size();
    std::string_view part(said.data() + start, end - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) {
      part.remove_suffix(1);
    }
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) {
      part.remove_prefix(1);
    }
    if (!part.empty()) line.append(line.empty() ? "" : "; ").append(part);
    start = end + 1;
  }
  return line;
}

// An install step: systemctl run as the detached steps are, except that
// what it says is kept for the failure line, since its exit status alone
// does not say why ("exit status 1: Failed to enable unit: Unit file
// /etc/systemd/system/tavel-connect.service is masked.").
Status systemctlStep(std::vector<std::string> args) {
  std::string said;
  Status s = programRunner().Run({"systemctl", std::move(args), Streams::kCaptured, &said});
  if (s.ok()) return s;
  const std::string why = oneLine(said);
  if (why.empty()) return s;
  return Error::WithCause(s.error().text() + ": " + why, s.error());
}

bool runSteps(std::ostream& out, std::span<const Step> steps) {
  for (const Step& step : steps) {
    if (Status s = systemctlStep(step.args); !s.ok()) {
      out << step.failure << s.error().text() << "\n";
      return false;
    }
  }
  return true;
}

// The service as systemctl show tells it; every field empty when it
// cannot (no service manager, a stand-in that says nothing).
struct ServiceState {
  std::string active;  // ActiveState: active, activating, failed, ...
  std::string sub;     // SubState: running, auto-restart, dead, ...
  std::string restarts;
  std::string mainPid;
  std::string invocation;  // InvocationID of the current (or last) run

  bool running() const { return active == "active" && sub == "running"; }
  // Ended and waiting to be started again, or given up on.
  bool down() const { return sub == "auto-restart" || active == "failed" || active == "inactive"; }
};

ServiceState showService() {
  std::string output;
  ServiceState state;
  if (!programRunner()
           .Run({"systemctl",
                 {"show", kService,
                  "--property=ActiveState,SubState,NRestarts,MainPID,InvocationID"},
                 Streams::kDetached,
                 &output})
           .ok()) {
    return state;
  }
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + start, end - start);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = line.substr(0, eq);
      const std::string value(line.substr(eq + 1));
      if (key == "ActiveState") state.active = value;
      if (key == "SubState") state.sub = value;
      if (key == "NRestarts") state.restarts = value;
      if (key == "MainPID") state.mainPid = value;
      if (key == "InvocationID") state.invocation = value;
    }
    start = end + 1;
  }
  return state;
}

// The daemon's last word in the journal: its last ERROR record or "File
// watcher started", whichever came last, of the run `invocation` (its
// InvocationID), or without one of any run since `since` (seconds since the
// epoch); "" when there is neither (or no journal).
std::string lastWord(const std::string& invocation, std::time_t since) {
  std::vector<std::string> args = {"-o", "cat", "--no-pager",
                                   "--grep=level=ERROR|msg=\"File watcher started\""};
  if (!invocation.empty()) {
    args.push_back("_SYSTEMD_INVOCATION_ID=" + invocation);
  } else {
    args.insert(args.end(), {"-u", kService, "--since=@" + std::to_string(since)});
  }
  std::string output;
  (void)programRunner().Run({"journalctl", std::move(args), Streams::kDetached, &output});
  while (!output.empty() && output.back() == '\n') output.pop_back();
  const std::size_t lastLine = output.rfind('\n');
  return lastLine == std::string::npos ? output : output.substr(lastLine + 1);
}

bool watching(const std::string& word) {
  return word.find("msg=\"File watcher started\"") != std::string::npos;
}

std::string stateText(const ServiceState& state) {
  return state.active + (state.sub.empty() ? "" : ", " + state.sub);
}

// After the start: waits until the daemon says it watches its directories,
// or the service manager that it ended, and says which. A daemon that
// cannot start (no configuration, a directory it cannot use) ends within a
// moment of its start; one that is still running after kSettle counts as
// started. True when it runs.
// `restarts`: systemd's count of restarts just after the start; one more
// means the daemon ended and was started again.
bool reportStart(std::ostream& out, std::time_t since, bool restarted, const ServiceState& before,
                 const std::string& restarts) {
  constexpr auto kSettle = std::chrono::seconds(5);
  constexpr auto kPoll = std::chrono::milliseconds(100);
  const auto deadline = std::chrono::steady_clock::now() + kSettle;
  ServiceState state = showService();
  for (;;) {
    if (state.active.empty()) {
      out << "Service installed and started; systemctl does not say whether it runs (see "
             "'tavel-connect status').\n";
      return true;
    }
    const bool restartedSince = !restarts.empty() && state.restarts != restarts;
    if (state.down() || restartedSince) break;
    const bool alreadyRunning = before.running() && !restarted && state.mainPid == before.mainPid;
    if (state.running() && (alreadyRunning || watching(lastWord(state.invocation, since)) ||
                            std::chrono::steady_clock::now() > deadline)) {
      out << (restarted ? "Service installed and restarted successfully: it runs the new unit.\n"
                        : "Service installed and started successfully.\n");
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(kPoll);
    state = showService();
  }
  out << "Service installed, but it is not running (" << stateText(state) << ").\n";
  // Its record may reach the journal a moment after the service manager
  // has seen the process end.
  std::string word = lastWord(state.invocation, since);
  for (int i = 0; i < 10 && (word.empty() || watching(word)); ++i) {
    std::this_thread::sleep_for(kPoll);
    word = lastWord(state.invocation, since);
  }
  if (!word.empty() && !watching(word)) {
    out << "The daemon's last error: " << word << "\n";
  } else {
    out << "The daemon wrote no error; see 'tavel-connect logs'.\n";
  }
  out << "systemd starts it again every " << kRestartDelaySeconds
      << " s: it runs as soon as the cause is mended.\n";
  return false;
}

// The install sequence; with an interval, the timer's files and steps too.
// False when a step failed (its line says which) or the service does not
// run.
bool install(std::ostream& out, const std::string* interval, bool sendMissed, bool sendOnClose,
             const Sandbox& sandbox) {
  out << "Setting up systemd service...\n";
  const std::string unitBefore = CurrentUnitBytes(systemPaths().unit_file);
  const std::string dropInBefore = CurrentUnitBytes(ServiceDropInPath());
  if (Status s = WriteUnitFile(sendMissed, sendOnClose); !s.ok()) {
    out << "Failed to write service file (sudo required): " << s.error().text() << "\n";
    return false;
  }
  if (Status s = WriteServiceDropIn(sandbox); !s.ok()) {
    out << "Failed to write service file (sudo required): " << s.error().text() << "\n";
    return false;
  }
  if (sandbox.confined) {
    // The daemon's lock lies outside what the sandbox lets it create: made
    // here, empty, it may be written.
    const int fd = ::open(systemPaths().instance_lock.c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  if (interval != nullptr) {
    Status s = WriteResendTimerFiles(*interval);
    if (s.ok()) s = WriteResendDropIn(sandbox);
    if (!s.ok()) {
      out << "Failed to write resend timer (sudo required): " << s.error().text() << "\n";
      return false;
    }
  }
  const bool changed = CurrentUnitBytes(systemPaths().unit_file) != unitBefore ||
                       CurrentUnitBytes(ServiceDropInPath()) != dropInBefore;
  const ServiceState before = showService();
  // A running daemon keeps the command line and settings it was started
  // with: starting it changes nothing, so a new unit needs a restart.
  const bool restart = changed && before.running();
  const std::time_t since = std::time(nullptr) - 1;
  const Step steps[] = {
      {{"daemon-reload"}, "Failed to reload systemd: "},
      {{"enable", kService}, "Failed to enable service: "},
      restart ? Step{{"restart", kService}, "Failed to restart service: "}
              : Step{{"start", kService}, "Failed to start service: "},
  };
  if (!runSteps(out, steps)) return false;
  const bool running = reportStart(out, since, restart, before, showService().restarts);
  if (interval == nullptr) return running;
  const Step timerSteps[] = {
      {{"enable", kResendTimer}, "Failed to enable resend timer: "},
      // restart, not start: a timer already running takes a new interval.
      {{"restart", kResendTimer}, "Failed to start resend timer: "},
  };
  if (!runSteps(out, timerSteps)) return false;
  out << "Resend timer installed: '" << systemPaths().executable << " resend' runs every "
      << *interval << ".\n";
  return running;
}

// Removes one unit file; a file that is not there is fine.
void removeUnit(const std::string& path, std::ostream& out) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const Error error = PosixError("remove", path, errno);
    out << "Warning: failed to remove service file: " << error.text() << "\n";
  }
}

}  // namespace

void RunInstall(std::ostream& out, bool sendMissed, bool sendOnClose, const Sandbox& sandbox) {
  (void)install(out, nullptr, sendMissed, sendOnClose, sandbox);
}

int RunInstallWithResendTimer(std::string_view interval, std::ostream& out, bool sendMissed,
                              bool sendOnClose, const Sandbox& sandbox) {
  Result<std::string> parsed = ParseResendInterval(interval);
  if (!parsed.ok()) {
    out << "Invalid --resend-every: " << parsed.error().text() << "\n";
    return 1;
  }
  // Scripts set the timer up with this flag and must see a failure; plain
  // install keeps exit status 0 whatever happens.
  return install(out, &*parsed, sendMissed, sendOnClose, sandbox) ? 0 : 1;
}

void RunUninstall(std::ostream& out) {
  out << "Running uninstall...\n";
  if (::access(ResendTimerPath().c_str(), F_OK) == 0) {
    RunSystemctl({"stop", kResendTimer, kResendService});
    RunSystemctl({"disable", kResendTimer});
    removeUnit(ResendTimerPath(), out);
    removeUnit(ResendServicePath(), out);
  }
  removeUnit(ResendDropInPath(), out);
  ::rmdir(ResendDropInDir().c_str());
  RunSystemctl({"stop", kService});
  RunSystemctl({"disable", kService});
  removeUnit(systemPaths().unit_file, out);
  removeUnit(ServiceDropInPath(), out);
  // Gone only when empty: an operator's own override.conf stays.
  ::rmdir(ServiceDropInDir().c_str());
  // A unit that ended failed stays listed by systemctl --failed (and the
  // system "degraded") after its file is gone, until this.
  RunSystemctl({"reset-failed", kService, kResendService});
  RunSystemctl({"daemon-reload"});
  out << "The configuration " << systemPaths().config_file
      << ", the configured directories and the daemon's records in " << systemPaths().state_dir
      << " stay.\n";
  out << "Service removed from systemd. To delete the binary, run 'sudo rm "
      << systemPaths().executable << "'.\n";
}

void RunSystemctl(const std::vector<std::string>& args) { (void)systemctl(args); }

bool IsServiceActive() { return systemctl({"is-active", "--quiet", kService}).ok(); }

int RunStart() { return attachedExitStatus("systemctl", {"start", kService}); }
int RunStop() { return attachedExitStatus("systemctl", {"stop", kService}); }
int RunRestart() { return attachedExitStatus("systemctl", {"restart", kService}); }
// With -f journalctl starts from the last 50 lines and keeps following, so this normally returns
// when the user interrupts it.
int RunLogs() { return attachedExitStatus("journalctl", {"-u", kService, "-f", "-n", "50"}); }
int RunStatus() {
  (void)attachedExitStatus("systemctl", {"status", kService});
  return 0;
}

}  // namespace tavel
