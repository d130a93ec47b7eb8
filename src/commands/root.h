#pragma once

namespace tavel {

// Parses the process arguments, runs the chosen command and returns the
// process exit status.
int Execute(int argc, char** argv);

}  // namespace tavel
