#include "service/service_commands.h"

#include <unistd.h>

#include <cerrno>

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

int attachedExitStatus(std::string program, std::vector<std::string> args) {
  return RunProgram(std::move(program), std::move(args), Streams::kAttached).ok() ? 0 : 1;
}

}  // namespace

namespace {

struct Step {
  std::vector<std::string> args;
  const char* failure;
};

// The install sequence; with an interval, the timer's files and steps too.
// False when a step failed (its line says which).
bool install(std::ostream& out, const std::string* interval, bool sendMissed, bool sendOnClose) {
  out << "Setting up systemd service...\n";
  if (Status s = WriteUnitFile(sendMissed, sendOnClose); !s.ok()) {
    out << "Failed to write service file (sudo required): " << s.error().text() << "\n";
    return false;
  }
  if (interval != nullptr) {
    if (Status s = WriteResendTimerFiles(*interval); !s.ok()) {
      out << "Failed to write resend timer (sudo required): " << s.error().text() << "\n";
      return false;
    }
  }
  const Step steps[] = {
      {{"daemon-reload"}, "Failed to reload systemd: "},
      {{"enable", kService}, "Failed to enable service: "},
      {{"start", kService}, "Failed to start service: "},
  };
  for (const Step& step : steps) {
    if (Status s = systemctl(step.args); !s.ok()) {
      out << step.failure << s.error().text() << "\n";
      return false;
    }
  }
  out << "Service installed and started successfully.\n";
  if (interval == nullptr) return true;
  const Step timerSteps[] = {
      {{"enable", kResendTimer}, "Failed to enable resend timer: "},
      // restart, not start: a timer already running takes a new interval.
      {{"restart", kResendTimer}, "Failed to start resend timer: "},
  };
  for (const Step& step : timerSteps) {
    if (Status s = systemctl(step.args); !s.ok()) {
      out << step.failure << s.error().text() << "\n";
      return false;
    }
  }
  out << "Resend timer installed: '" << systemPaths().executable << " resend' runs every "
      << *interval << ".\n";
  return true;
}

// Removes one unit file; a file that is not there is fine.
void removeUnit(const std::string& path, std::ostream& out) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const Error error = PosixError("remove", path, errno);
    out << "Warning: failed to remove service file: " << error.text() << "\n";
  }
}

}  // namespace

void RunInstall(std::ostream& out, bool sendMissed, bool sendOnClose) {
  (void)install(out, nullptr, sendMissed, sendOnClose);
}

int RunInstallWithResendTimer(std::string_view interval, std::ostream& out, bool sendMissed,
                              bool sendOnClose) {
  Result<std::string> parsed = ParseResendInterval(interval);
  if (!parsed.ok()) {
    out << "Invalid --resend-every: " << parsed.error().text() << "\n";
    return 1;
  }
  // Scripts set the timer up with this flag and must see a failure; plain
  // install keeps exit status 0 whatever happens.
  return install(out, &*parsed, sendMissed, sendOnClose) ? 0 : 1;
}

void RunUninstall(std::ostream& out) {
  out << "Running uninstall...\n";
  if (::access(ResendTimerPath().c_str(), F_OK) == 0) {
    RunSystemctl({"stop", kResendTimer, kResendService});
    RunSystemctl({"disable", kResendTimer});
    removeUnit(ResendTimerPath(), out);
    removeUnit(ResendServicePath(), out);
  }
  RunSystemctl({"stop", kService});
  RunSystemctl({"disable", kService});
  removeUnit(systemPaths().unit_file, out);
  RunSystemctl({"daemon-reload"});
  out << "Service removed from systemd. To delete the binary, run 'sudo rm "
      << systemPaths().executable << "'.\n";
}

void RunSystemctl(const std::vector<std::string>& args) { (void)systemctl(args); }

int RunStart() { return attachedExitStatus("systemctl", {"start", kService}); }
int RunStop() { return attachedExitStatus("systemctl", {"stop", kService}); }
int RunRestart() { return attachedExitStatus("systemctl", {"restart", kService}); }
int RunLogs() { return attachedExitStatus("journalctl", {"-u", kService, "-f", "-n", "50"}); }
int RunStatus() {
  (void)attachedExitStatus("systemctl", {"status", kService});
  return 0;
}

}  // namespace tavel
