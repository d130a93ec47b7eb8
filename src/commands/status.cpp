#include "commands/actions.h"

namespace tavel {

int StatusCommand(const Invocation& inv) { return NotAvailable(inv, "status"); }

}  // namespace tavel
