#include "commands/actions.h"

namespace tavel {

int ConfigCommand(const Invocation& inv) { return NotAvailable(inv, "config"); }

}  // namespace tavel
