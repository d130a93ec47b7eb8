#pragma once

#include <string>
#include <vector>

#include "support/result.h"

namespace tavel {

// Where a program's standard streams go. Standard input is always the null
// device: nothing we run may stop and wait for the operator.
enum class Streams {
  kAttached,   // output and error are ours
  kErrorOnly,  // error is ours, output goes to the null device
  kDetached,   // output and error go to the null device
  kCaptured,   // output and error both go to ProgramRun::output
};

// One run of an external program: a name looked up on the search path and
// its arguments as separate words, never through a shell.
struct ProgramRun {
  std::string program;
  std::vector<std::string> args;  // without the program name
  Streams streams = Streams::kDetached;
  // When set, the program's standard output is read into it instead of
  // going where `streams` says (which then decides only standard error;
  // kCaptured reads standard error into it too).
  std::string* output = nullptr;
};

// Starts external programs and waits for them to end. The process-wide
// runner spawns real processes; a test may put another in its place before
// any command runs. A run fails when the program cannot be started
// ("exec curl: executable file not found in search path"), ends with a
// non-zero status ("exit status 22") or is killed ("signal: terminated").
class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  virtual Status Run(const ProgramRun& run) = 0;
};

// The process-wide runner.
ProgramRunner& programRunner();
// Installs `runner` (nullptr: the spawning one) and returns the previous.
ProgramRunner* SetProgramRunner(ProgramRunner* runner);

// programRunner().Run({program, args, streams}).
Status RunProgram(std::string program, std::vector<std::string> args, Streams streams);

}  // namespace tavel
