#include "commands/actions.h"

namespace tavel {

int StopCommand(const Invocation& inv) { return NotAvailable(inv, "stop"); }

}  // namespace tavel
