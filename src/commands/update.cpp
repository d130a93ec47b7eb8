/*
 * Passes the version flag's value to RunUpdate, then returns 0.
 */
#include "service/update.h"

#include "commands/actions.h"

namespace tavel {

int UpdateCommand(const Invocation& inv) {
  RunUpdate(inv.update_version, inv.out);
  return 0;
}

}  // namespace tavel
