/*
 * Runs RunUninstall with standard output, then returns 0 when it returns.
 */
#include "commands/actions.h"
#include "service/service_commands.h"

namespace tavel {

int UninstallCommand(const Invocation& inv) {
  RunUninstall(inv.out);
  return 0;
}

}  // namespace tavel
