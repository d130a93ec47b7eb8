/*
 * Hands over to RunStop, whose result becomes the exit status.
 */
#include "commands/actions.h"
#include "service/service_commands.h"

namespace tavel {

int StopCommand(const Invocation&) { return RunStop(); }

}  // namespace tavel
