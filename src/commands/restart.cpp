#include "commands/actions.h"

namespace tavel {

int RestartCommand(const Invocation& inv) { return NotAvailable(inv, "restart"); }

}  // namespace tavel
