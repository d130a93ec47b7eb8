#include "service/unit_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/system_paths.h"

namespace tavel {

std::string UnitFileContents(std::string_view executable) {
  std::string unit =
      "[Unit]\n"
      "Description=tavel-connect File Listener\n"
      "After=network.target\n"
      "\n"
      "[Service]\n";
  unit.append("ExecStart=").append(executable).append(" daemon\n");
  unit.append(
      "Restart=always\n"
      "User=root\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n");
  return unit;
}

Status WriteUnitFile() {
  const std::string& path = systemPaths().unit_file;
  const std::string unit = UnitFileContents(systemPaths().executable);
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

}  // namespace tavel
