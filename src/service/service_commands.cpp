#include "service/service_commands.h"

#include <unistd.h>

#include <cerrno>

#include "service/unit_file.h"
#include "support/process.h"
#include "support/system_paths.h"

namespace tavel {

namespace {

const std::string kService(kServiceName);

Status systemctl(std::vector<std::string> args) {
  return RunProgram("systemctl", std::move(args), Streams::kDetached);
}

int attachedExitStatus(std::string program, std::vector<std::string> args) {
  return RunProgram(std::move(program), std::move(args), Streams::kAttached).ok() ? 0 : 1;
}

}  // namespace

void RunInstall(std::ostream& out) {
  out << "Setting up systemd service...\n";
  if (Status s = WriteUnitFile(); !s.ok()) {
    out << "Failed to write service file (sudo required): " << s.error().text() << "\n";
    return;
  }
  struct Step {
    std::vector<std::string> args;
    const char* failure;
  };
  const Step steps[] = {
      {{"daemon-reload"}, "Failed to reload systemd: "},
      {{"enable", kService}, "Failed to enable service: "},
      {{"start", kService}, "Failed to start service: "},
  };
  for (const Step& step : steps) {
    if (Status s = systemctl(step.args); !s.ok()) {
      out << step.failure << s.error().text() << "\n";
      return;
    }
  }
  out << "Service installed and started successfully.\n";
}

void RunUninstall(std::ostream& out) {
  out << "Running uninstall...\n";
  RunSystemctl({"stop", kService});
  RunSystemctl({"disable", kService});
  const std::string& unit = systemPaths().unit_file;
  if (::unlink(unit.c_str()) != 0 && errno != ENOENT) {
    const Error error = PosixError("remove", unit, errno);
    out << "Warning: failed to remove service file: " << error.text() << "\n";
  }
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
