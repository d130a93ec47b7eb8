#pragma once

#include <string>
#include <string_view>

#include "service/sandbox.h"
#include "support/result.h"

namespace tavel {

// The systemd unit that runs the daemon.
inline constexpr std::string_view kServiceName = "tavel-connect.service";

// The unit file's bytes, starting `executable` with "daemon" (and
// "--send-missed" with `sendMissed`, then "--send-on-close" with
// `sendOnClose`) as root after the network is up; systemd restarts it
// whenever it ends.
std::string UnitFileContents(std::string_view executable, bool sendMissed = false,
                             bool sendOnClose = false);

// Writes the unit for systemPaths().executable to systemPaths().unit_file:
// a new file with mode 0644 (less the umask), an existing one truncated and
// rewritten. Errors name the operation and the path.
Status WriteUnitFile(bool sendMissed = false, bool sendOnClose = false);

// What the service needs beyond the eleven lines of its unit, in a drop-in
// beside it ("tavel-connect.service.d/10-tavel-connect.conf"; an operator's
// own "override.conf" there sorts after it and wins): a daemon that cannot
// start (no configuration yet, a disk not mounted at boot) is started again
// every kRestartDelaySeconds for as long as it takes, never given up on
// after five quick failures; none of its records is dropped by the
// journal's rate limit in a burst; and the sandbox.
inline constexpr int kRestartDelaySeconds = 3;
std::string ServiceDropInContents(const Sandbox& sandbox = {});
std::string ServiceDropInDir();   // systemPaths().unit_dir + "/tavel-connect.service.d"
std::string ServiceDropInPath();  // the file in it
// Makes the directory (mode 0755) and writes the file as WriteUnitFile does.
Status WriteServiceDropIn(const Sandbox& sandbox = {});

// The same sandbox for the timer's resend service, in
// "tavel-connect-resend.service.d/10-tavel-connect.conf".
std::string ResendDropInContents(const Sandbox& sandbox);
std::string ResendDropInDir();
std::string ResendDropInPath();
Status WriteResendDropIn(const Sandbox& sandbox);

// The optional redelivery timer: a oneshot service that runs `resend`, and
// the timer that starts it at a fixed interval. Both live beside the
// service's unit in systemPaths().unit_dir.
inline constexpr std::string_view kResendServiceName = "tavel-connect-resend.service";
inline constexpr std::string_view kResendTimerName = "tavel-connect-resend.timer";

// The interval as systemd reads it, from a whole number of seconds,
// minutes, hours or days: "30s", "5m", "1h", "1d". Anything else is
// refused, so that nothing half-understood reaches a unit file.
Result<std::string> ParseResendInterval(std::string_view text);

std::string ResendServiceContents(std::string_view executable);
std::string ResendTimerContents(std::string_view interval);

// Writes both files (mode 0644 less the umask, existing ones rewritten).
Status WriteResendTimerFiles(std::string_view interval);

// The bytes of a unit file as they are now; "" when there is none.
std::string CurrentUnitBytes(const std::string& path);

// Where the two files are.
std::string ResendServicePath();
std::string ResendTimerPath();

}  // namespace tavel
