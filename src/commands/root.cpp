#include "commands/root.h"

namespace tavel {

int Execute(int, char**) { return 0; }

}  // namespace tavel
