#include "daemon/daemon.h"

#include "commands/actions.h"

namespace tavel {

int DaemonCommand(const Invocation& inv) {
  return RunDaemon({.sendMissed = inv.send_missed, .sendOnClose = inv.send_on_close});
}

}  // namespace tavel
