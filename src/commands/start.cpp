#include "commands/actions.h"

namespace tavel {

int StartCommand(const Invocation& inv) { return NotAvailable(inv, "start"); }

}  // namespace tavel
