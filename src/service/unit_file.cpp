#include "service/unit_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return PosixError("write", path, err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return PosixError("close", path, errno);
  return OkStatus();
}

}  // namespace

Status WriteUnitFile(bool sendMissed, bool sendOnClose) {
  return WriteUnit(systemPaths().unit_file,
                   UnitFileContents(systemPaths().executable, sendMissed, sendOnClose));
}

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

Status WriteResendTimerFiles(std::string_view interval) {
  if (Status s = WriteUnit(ResendServicePath(), ResendServiceContents(systemPaths().executable));
      !s.ok()) {
    return s;
  }
  return WriteUnit(ResendTimerPath(), ResendTimerContents(interval));
}

}  // namespace tavel
