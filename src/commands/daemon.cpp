#include "daemon/daemon.h"

#include "commands/actions.h"

namespace tavel {

int DaemonCommand(const Invocation&) { return RunDaemon(); }

}  // namespace tavel
