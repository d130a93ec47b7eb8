#include "commands/actions.h"

namespace tavel {

int UninstallCommand(const Invocation& inv) { return NotAvailable(inv, "uninstall"); }

}  // namespace tavel
