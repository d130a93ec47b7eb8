#pragma once

#include <optional>

#include "support/directory_lock.h"

namespace tavel {

// One daemon per machine. A second one would watch the same directories,
// send every alarm twice and fight the first over the state; it is
// refused at its start instead, before it has read the configuration or
// write-tested a directory (which the first would see as new files).
//
// The lock is a file of its own, systemPaths().instance_lock: beside the
// state directory rather than in it, because the daemon also runs when
// the state directory cannot be used (a file in its place, the wrong
// owner, a full disk), and the lock must hold then too. /var/lib, like the
// state, is root's alone, so nobody else can take the lock or put a link
// in its place; the lock holds no content and is let go by the kernel
// however the daemon ends, so a kill -9 leaves nothing stale.
struct InstanceLock {
  // Empty when the lock could not be taken for a reason other than another
  // daemon (a read-only /var/lib): the daemon then runs without it.
  std::optional<DirectoryLock> held;
};

// The lock, or nothing after an ERROR record when another daemon holds it.
// Any other failure to take it costs a WARN record, not the service.
std::optional<InstanceLock> LockOutOtherDaemons();

}  // namespace tavel
