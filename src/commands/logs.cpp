/*
 * Hands the command to RunLogs and returns its result.
 */
#include "commands/actions.h"
#include "service/service_commands.h"

namespace tavel {

int LogsCommand(const Invocation&) { return RunLogs(); }

}  // namespace tavel
