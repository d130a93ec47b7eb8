#include "commands/actions.h"
#include "service/service_commands.h"

namespace tavel {

int InstallCommand(const Invocation& inv) {
  if (!inv.resend_every.empty()) {
    return RunInstallWithResendTimer(inv.resend_every, inv.out, inv.send_missed, inv.send_on_close);
  }
  RunInstall(inv.out, inv.send_missed, inv.send_on_close);
  return 0;
}

}  // namespace tavel
