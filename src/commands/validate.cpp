#include "config/validate.h"

#include <ostream>

#include "commands/actions.h"

namespace tavel {

int ValidateCommand(const Invocation& inv) {
  const LoadedConfig loaded = LoadConfig();
  // On standard error: what scripts read from standard output stays as it was.
  for (const std::string& key : loaded.unknownKeys) {
    inv.err << "Warning: " << unknownKeyWarning(key) << '\n';
  }
  if (!loaded.status.ok()) {
    inv.out << "Failed to load configuration: " << loaded.status.error().text() << '\n';
    return 1;
  }
  if (const Status valid = ValidateConfig(loaded.config); !valid.ok()) {
    inv.out << "Configuration is invalid: " << valid.error().text() << '\n';
    return 1;
  }
  inv.out << "Configuration is valid.\n";
  return 0;
}

}  // namespace tavel
