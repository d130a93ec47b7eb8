#pragma once

#include <string>

namespace tavel {

// The fixed places on the machine the program reads and writes. The real
// program uses the defaults; tests point them at temporary paths so the real
// code runs without touching the machine.
struct SystemPaths {
  std::string config_file = "/etc/morrik-tavel-connect.json";
  std::string unit_dir = "/etc/systemd/system";
  std::string unit_file = "/etc/systemd/system/tavel-connect.service";
  std::string executable = "/usr/local/bin/tavel-connect";
  std::string executable_download = "/usr/local/bin/tavel-connect.tmp";
  // The daemon's own records that outlive a run (mode 0700, made by the
  // daemon when missing).
  std::string state_dir = "/var/lib/tavel-connect";
  // Locked by the running daemon, so that a second one refuses to start.
  std::string instance_lock = "/var/lib/tavel-connect.lock";
};

// The process-wide paths; only tests change them, before any command runs.
SystemPaths& systemPaths();

}  // namespace tavel
