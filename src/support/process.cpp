#include "support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace tavel {

namespace {

// Owns the spawn attributes and file actions for the duration of one spawn.
class SpawnSetup {
 public:
  // `outputFd`, when not -1, becomes the child's standard output.
  explicit SpawnSetup(Streams streams, int outputFd = -1) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, outputFd, STDOUT_FILENO);
    } else if (streams != Streams::kAttached) {
      posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (streams == Streams::kCaptured && outputFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, outputFd, STDERR_FILENO);
    } else if (streams == Streams::kDetached || streams == Streams::kCaptured) {
      posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Ignored signals and the blocked mask survive exec; the child must see
    // SIGINT, SIGPIPE and SIGXFSZ as a program started from a shell would.
    sigset_t none;
    sigemptyset(&none);
    sigset_t to_default;
    sigemptyset(&to_default);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGXFSZ}) {
      sigaddset(&to_default, sig);
    }
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &to_default);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// While a program runs, an interrupt typed at the terminal reaches it and
// us alike. As system(3) does, we leave the interrupt to the program and
// learn from its end what happened, instead of dying halfway through a
// step (and leaving, say, a half-downloaded file behind). Process-wide:
// only the single-threaded commands run programs.
class InterruptsIgnored {
 public:
  InterruptsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &saved_int_);
    sigaction(SIGQUIT, &ignore, &saved_quit_);
  }
  InterruptsIgnored(const InterruptsIgnored&) = delete;
  InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;
  ~InterruptsIgnored() {
    sigaction(SIGINT, &saved_int_, nullptr);
    sigaction(SIGQUIT, &saved_quit_, nullptr);
  }

 private:
  struct sigaction saved_int_ {};
  struct sigaction saved_quit_ {};
};

std::string signalText(int sig) {
  const char* name = strsignal(sig);
  std::string text = name != nullptr ? name : "signal " + std::to_string(sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Everything the child writes until it closes its end.
void readAll(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

class SpawningRunner : public ProgramRunner {
 public:
  Status Run(const ProgramRun& run) override {
    std::vector<char*> argv;
    argv.reserve(run.args.size() + 2);
    argv.push_back(const_cast<char*>(run.program.c_str()));
    for (const std::string& arg : run.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // The child writes to the same descriptors: what we have buffered must
    // come out first.
    std::fflush(nullptr);

    int pipeFds[2] = {-1, -1};
    if (run.output != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
      return PosixError("pipe", run.program, errno);
    }
    const SpawnSetup setup(run.streams, pipeFds[1]);
    const InterruptsIgnored interrupts_go_to_the_program;
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, run.program.c_str(), setup.actions(), setup.attr(),
                                argv.data(), environ);
    if (run.output != nullptr) {
      ::close(pipeFds[1]);
      if (rc == 0) readAll(pipeFds[0], *run.output);
      ::close(pipeFds[0]);
    }
    if (rc == ENOENT) {
      return Error::FromErrno("exec " + run.program + ": executable file not found in search path",
                              rc);
    }
    if (rc != 0) return PosixError("exec", run.program, rc);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return PosixError("wait", run.program, errno);
    }
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) == 0) return OkStatus();
      return Error("exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) return Error("signal: " + signalText(WTERMSIG(status)));
    return Error("wait status " + std::to_string(status));
  }
};

SpawningRunner& spawningRunner() {
  static SpawningRunner runner;
  return runner;
}

ProgramRunner*& currentRunner() {
  static ProgramRunner* runner = &spawningRunner();
  return runner;
}

}  // namespace

ProgramRunner& programRunner() { return *currentRunner(); }

ProgramRunner* SetProgramRunner(ProgramRunner* runner) {
  ProgramRunner* previous = currentRunner();
  currentRunner() = runner != nullptr ? runner : &spawningRunner();
  return previous;
}

Status RunProgram(std::string program, std::vector<std::string> args, Streams streams) {
  return programRunner().Run(ProgramRun{std::move(program), std::move(args), streams});
}

}  // namespace tavel
