/*
 * Reports on the error stream that a command is not in this build, and returns 1.
 */
#include <ostream>

#include "commands/actions.h"

namespace tavel {

int NotAvailable(const Invocation& inv, std::string_view name) {
  inv.err << "Error: the " << name << " command is not available in this build\n";
  return 1;
}

}  // namespace tavel
