#pragma once

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "service/sandbox.h"

namespace tavel {

// The service commands. install (without the timer) and uninstall report on
// `out` and always end with exit status 0; the thin commands print nothing of their own
// (systemctl and journalctl write straight to our terminal) and return the
// process exit status.

// Writes the unit file and its drop-in (with `sandbox`), reloads systemd,
// enables and starts the service (restarts it when it ran with another
// unit), stopping at the first step that fails, then says whether the
// daemon runs. `sendMissed`, `sendOnClose`: the unit runs the daemon with
// "--send-missed", "--send-on-close".
void RunInstall(std::ostream& out = std::cout, bool sendMissed = false, bool sendOnClose = false,
                const Sandbox& sandbox = {});

// RunInstall, and also the redelivery timer that runs `resend` every
// `interval` (ParseResendInterval): written before the reload, enabled and
// (re)started after the service, so that running install again changes the
// interval. Returns 1, having written nothing, for an interval it refuses,
// and 1 after any step that failed (the step's line says which); 0 when
// the service and the timer are installed and started.
int RunInstallWithResendTimer(std::string_view interval, std::ostream& out = std::cout,
                              bool sendMissed = false, bool sendOnClose = false,
                              const Sandbox& sandbox = {});

// Stops, disables and removes the service, and the redelivery timer when it
// is installed; tolerates every failure.
void RunUninstall(std::ostream& out = std::cout);

// Whether the service is active now (systemctl is-active); false without a
// service manager.
bool IsServiceActive();

// Runs systemctl with `args`, output discarded, and ignores how it ended.
void RunSystemctl(const std::vector<std::string>& args);

// 1 when systemctl or journalctl could not run or failed, else 0.
int RunStart();
int RunStop();
int RunRestart();
int RunLogs();
// Always 0: systemctl reports a stopped service through its exit status.
int RunStatus();

}  // namespace tavel
