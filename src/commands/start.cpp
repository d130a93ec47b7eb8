/*
 * Hands over to RunStart, whose result becomes the exit status.
 */
#include "commands/actions.h"
#include "service/service_commands.h"

namespace tavel {

int StartCommand(const Invocation&) { return RunStart(); }

}  // namespace tavel
