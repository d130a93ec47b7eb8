/*
 * Hands over to RunStatus, whose result becomes the exit status.
 */
#include "commands/actions.h"
#include "service/service_commands.h"

namespace tavel {

int StatusCommand(const Invocation&) { return RunStatus(); }

}  // namespace tavel
