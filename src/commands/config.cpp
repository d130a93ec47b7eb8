/*
 * Runs the configuration dialogue on standard input and `inv.out`, then returns 0.
 */
#include "commands/actions.h"
#include "config/dialogue.h"
#include "support/prompt.h"

namespace tavel {

int ConfigCommand(const Invocation& inv) {
  Console console{stdinReader(), inv.out};
  RunConfig(console);
  return 0;
}

}  // namespace tavel
