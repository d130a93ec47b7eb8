#include "commands/actions.h"

namespace tavel {

int LogsCommand(const Invocation& inv) { return NotAvailable(inv, "logs"); }

}  // namespace tavel
