#pragma once

#include <string>
#include <string_view>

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

// Where the two files are.
std::string ResendServicePath();
std::string ResendTimerPath();

}  // namespace tavel
