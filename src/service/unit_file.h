#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace tavel {

// The systemd unit that runs the daemon.
inline constexpr std::string_view kServiceName = "tavel-connect.service";

// The unit file's bytes, starting `executable` with "daemon" as root after
// the network is up; systemd restarts it whenever it ends.
std::string UnitFileContents(std::string_view executable);

// Writes the unit for systemPaths().executable to systemPaths().unit_file:
// a new file with mode 0644 (less the umask), an existing one truncated and
// rewritten. Errors name the operation and the path.
Status WriteUnitFile();

}  // namespace tavel
