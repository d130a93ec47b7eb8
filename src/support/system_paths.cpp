/*
 * Hands out one shared, changeable set of paths, built on first use.
 */
#include "support/system_paths.h"

namespace tavel {

SystemPaths& systemPaths() {
  static SystemPaths paths;
  return paths;
}

}  // namespace tavel
