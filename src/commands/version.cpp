/*
 * Prints the version and the target platform as two lines, and returns 0.
 */
#include <ostream>

#include "commands/actions.h"
#include "support/build_info.h"

namespace tavel {

int VersionCommand(const Invocation& inv) {
  inv.out << "tavel-connect Version: " << Version << '\n'
          << "Architecture: " << TargetOS << '/' << TargetArch << '\n';
  return 0;
}

}  // namespace tavel
