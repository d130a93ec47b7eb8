/*
 * Hands the command to RunRestart and returns its result.
 */
#include "commands/actions.h"
#include "service/service_commands.h"

namespace tavel {

int RestartCommand(const Invocation&) { return RunRestart(); }

}  // namespace tavel
