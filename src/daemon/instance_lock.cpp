#include "daemon/instance_lock.h"

#include <cerrno>

#include "support/logger.h"
#include "support/system_paths.h"

namespace tavel {

std::optional<InstanceLock> LockOutOtherDaemons() {
  const std::string& path = systemPaths().instance_lock;
  Result<DirectoryLock> lock = DirectoryLock::TryLockFile(path);
  if (lock.ok()) return InstanceLock{std::move(lock).value()};
  if (lock.error().sys_errno() == EWOULDBLOCK) {
    logger().Error("Another tavel-connect daemon is running on this machine, not starting",
                   {{"path", path}});
    return std::nullopt;
  }
  logger().Warn("Cannot lock out a second daemon, starting without the lock",
                {{"path", path}, {"error", lock.error()}});
  return InstanceLock{};
}

}  // namespace tavel
