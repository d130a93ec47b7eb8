#include "commands/actions.h"

namespace tavel {

int DaemonCommand(const Invocation& inv) { return NotAvailable(inv, "daemon"); }

}  // namespace tavel
