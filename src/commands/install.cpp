#include "commands/actions.h"
#include "config/validate.h"
#include "service/sandbox.h"
#include "service/service_commands.h"
#include "support/files.h"

namespace tavel {

namespace {

// The sandbox lets the service write the directories of the configuration
// found now; without one that reads, the file system stays open (see
// Sandbox). They are made when missing, as validate makes them: the
// sandbox can open only a directory that exists, and the daemon could
// not make one below a read-only file system.
Sandbox sandboxForConfiguration() {
  const LoadedConfig loaded = LoadConfig();
  if (!loaded.status.ok()) return {};
  const Config& cfg = loaded.config;
  Sandbox sandbox = SandboxFor({cfg.JsonDir, cfg.PdfDir, cfg.QuarantineDir});
  // As the service sees them: from "/", its working directory.
  for (const std::string& dir : sandbox.writable) (void)EnsureDir(dir);
  return sandbox;
}

}  // namespace

int InstallCommand(const Invocation& inv) {
  Sandbox sandbox = sandboxForConfiguration();
  sandbox.leases = inv.send_on_close;
  if (!inv.resend_every.empty()) {
    return RunInstallWithResendTimer(inv.resend_every, inv.out, inv.send_missed, inv.send_on_close,
                                     sandbox);
  }
  RunInstall(inv.out, inv.send_missed, inv.send_on_close, sandbox);
  return 0;
}

}  // namespace tavel
