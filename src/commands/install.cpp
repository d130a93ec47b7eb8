#include "commands/actions.h"
#include "service/service_commands.h"

namespace tavel {

int InstallCommand(const Invocation& inv) {
  RunInstall(inv.out);
  return 0;
}

}  // namespace tavel
