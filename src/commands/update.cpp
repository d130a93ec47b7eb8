#include "commands/actions.h"

namespace tavel {

int UpdateCommand(const Invocation& inv) { return NotAvailable(inv, "update"); }

}  // namespace tavel
