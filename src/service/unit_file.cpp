#include "service/unit_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/files.h"
#include "support/system_paths.h"

namespace tavel {

std::string UnitFileContents(std::string_view executable, bool sendMissed, bool sendOnClose) {
  std::string unit =
      "[Unit]\n"
      "Description=tavel-connect File Listener\n"
      "After=network.target\n"
      "\n"
      "[Service]\n";
  unit.append("ExecStart=").append(executable).append(" daemon");
  if (sendMissed) unit.append(" --send-missed");
  if (sendOnClose) unit.append(" --send-on-close");
  unit.append("\n");
  unit.append(
      "Restart=always\n"
      "User=root\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n");
  return unit;
}

namespace {

Status WriteUnit(const std::string& path, std::string_view unit) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return PosixError("open", path, errno);
  std::string_view rest = unit;
  // write may take only part of the bytes, so each pass drops what was taken and offers the rest.
  // A call interrupted by a signal took nothing and is repeated.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return PosixError("write", path, err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a delayed write error only here.
  if (::close(fd) != 0) return PosixError("close", path, errno);
  return OkStatus();
}

}  // namespace

Status WriteUnitFile(bool sendMissed, bool sendOnClose) {
  return WriteUnit(systemPaths().unit_file,
                   UnitFileContents(systemPaths().executable, sendMissed, sendOnClose));
}

std::string ServiceDropInContents(const Sandbox& sandbox) {
  std::string unit =
      "# Written by 'tavel-connect install', which rewrites it; put changes of\n"
      "# your own in override.conf beside it ('systemctl edit tavel-connect').\n"
      "[Unit]\n"
      "# A daemon that cannot start yet (no configuration, a disk not mounted at\n"
      "# boot) is started again until it runs, never given up on.\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n";
  unit.append("RestartSec=").append(std::to_string(kRestartDelaySeconds)).append("s\n");
  // LogRateLimitIntervalSec=0 would not do: systemd 252 takes 0 for "not
  // set" and leaves journald's default (10,000 records in 30 s) in force.
  unit.append(
      "# Every record of a burst reaches the journal: each names a file.\n"
      "LogRateLimitIntervalSec=1s\n"
      "LogRateLimitBurst=1000000\n");
  unit.append(SandboxDirectives(sandbox, /*stateDirectory=*/true));
  return unit;
}

std::string ServiceDropInDir() {
  return systemPaths().unit_dir + "/" + std::string(kServiceName) + ".d";
}

std::string ServiceDropInPath() { return ServiceDropInDir() + "/10-tavel-connect.conf"; }

namespace {

Status writeDropIn(const std::string& dir, const std::string& path, std::string_view contents) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return PosixError("mkdir", dir, errno);
  return WriteUnit(path, contents);
}

}  // namespace

Status WriteServiceDropIn(const Sandbox& sandbox) {
  return writeDropIn(ServiceDropInDir(), ServiceDropInPath(), ServiceDropInContents(sandbox));
}

std::string ResendDropInContents(const Sandbox& sandbox) {
  // resend takes no leases.
  Sandbox resend = sandbox;
  resend.leases = false;
  return "# Written by 'tavel-connect install', which rewrites it; put changes of\n"
         "# your own in override.conf beside it.\n"
         "[Service]\n" +
         SandboxDirectives(resend, /*stateDirectory=*/false);
}

std::string ResendDropInDir() { return ResendServicePath() + ".d"; }

std::string ResendDropInPath() { return ResendDropInDir() + "/10-tavel-connect.conf"; }

Status WriteResendDropIn(const Sandbox& sandbox) {
  return writeDropIn(ResendDropInDir(), ResendDropInPath(), ResendDropInContents(sandbox));
}

std::string CurrentUnitBytes(const std::string& path) {
  Result<std::string> bytes = ReadFile(path);
  return bytes.ok() ? std::move(bytes).value() : std::string();
}

// Checks the form and returns the text unchanged. "30s" passes; "s" is too short, "05m" fails on
// its first digit, and "1234567s" has eight characters where seven are allowed.
Result<std::string> ParseResendInterval(std::string_view text) {
  const auto refuse = [&] {
    return Error("invalid interval \"" + std::string(text) +
                 "\": give a whole number followed by s, m, h or d (e.g. 30s, 5m, 1h)");
  };
  // Up to six digits: a million days is forever enough.
  if (text.size() < 2 || text.size() > 7 || text.front() < '1' || text.front() > '9') {
    return refuse();
  }
  const std::string_view number = text.substr(0, text.size() - 1);
  for (char c : number) {
    if (c < '0' || c > '9') return refuse();
  }
  if (std::string_view("smhd").find(text.back()) == std::string_view::npos) return refuse();
  return std::string(text);
}

std::string ResendServiceContents(std::string_view executable) {
  std::string unit =
      "# Sends the files in tavel-connect's quarantine directory again; started by\n"
      "# tavel-connect-resend.timer. A run that cannot send everything leaves the\n"
      "# rest where it is for the next one.\n"
      "[Unit]\n"
      "Description=tavel-connect: resend quarantined files\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n";
  unit.append("ExecStart=").append(executable).append(" resend\n");
  unit.append("User=root\n");
  return unit;
}

std::string ResendTimerContents(std::string_view interval) {
  std::string unit =
      "# Runs tavel-connect-resend.service at a fixed interval, counted from the\n"
      "# start of its last run; written by 'tavel-connect install --resend-every'.\n"
      "[Unit]\n"
      "Description=tavel-connect: resend quarantined files every ";
  unit.append(interval).append("\n\n[Timer]\n");
  unit.append("OnBootSec=").append(interval).append("\n");
  unit.append("OnUnitActiveSec=").append(interval).append("\n");
  unit.append("Unit=").append(kResendServiceName).append("\n");
  // systemd's default of a minute let a 30 s timer fire 70 s after the
  // last run.
  unit.append("AccuracySec=1s\n");
  unit.append(
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n");
  return unit;
}

std::string ResendServicePath() {
  return systemPaths().unit_dir + "/" + std::string(kResendServiceName);
}

std::string ResendTimerPath() {
  return systemPaths().unit_dir + "/" + std::string(kResendTimerName);
}

// The service goes first: if it cannot be written, the timer file is not touched.
Status WriteResendTimerFiles(std::string_view interval) {
  if (Status s = WriteUnit(ResendServicePath(), ResendServiceContents(systemPaths().executable));
      !s.ok()) {
    return s;
  }
  return WriteUnit(ResendTimerPath(), ResendTimerContents(interval));
}

}  // namespace tavel
