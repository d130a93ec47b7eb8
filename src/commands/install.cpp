#include "commands/actions.h"

namespace tavel {

int InstallCommand(const Invocation& inv) { return NotAvailable(inv, "install"); }

}  // namespace tavel
