#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavel {
namespace {

std::string linkTarget(const std::string& path) {
  // readlink writes no terminating zero, so the string is built from the returned length.
  char buf[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, which needs a writable array rather than a literal.
    char tmpl[] = "/tmp/tavel-process-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  Status Shell(const std::string& script, std::vector<std::string> args = {},
               Streams streams = Streams::kDetached) {
    // sh -c takes the word after the script as $0. The extra "sh" fills that place, so that args
    // start at $1 and "$@" holds just them.
    args.insert(args.begin(), {"-c", script, "sh"});
    return RunProgram("sh", std::move(args), streams);
  }
  std::string Read(const std::string& name) {
    std::stringstream s;
    s << std::ifstream(dir_ + "/" + name).rdbuf();
    return s.str();
  }
  std::string StreamsOf(Streams streams) {
    // $$ stays the outer shell's pid inside $(...), whose own output is a pipe. The links are
    // collected before echo is redirected, or descriptor 1 would show the fds file.
    EXPECT_TRUE(
        Shell("fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$fds\" > " + dir_ +
                  "/fds",
              {}, streams)
            .ok());
    return Read("fds");
  }

  std::string dir_;
};

TEST_F(ProcessTest, ReportsHowTheProgramEnded) {
  struct Case {
    std::string script;
    std::string error;  // empty: success
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    const Status s = Shell(c.script);
    EXPECT_EQ(s.ok() ? "" : s.error().text(), c.error) << c.script;
  }
}

TEST_F(ProcessTest, MissingProgramIsNotFound) {
  const Status s = RunProgram("tavel-no-such-program", {}, Streams::kDetached);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "exec tavel-no-such-program: executable file not found in search path");
  EXPECT_TRUE(s.error().IsNotFound());
}

TEST_F(ProcessTest, FindsProgramOnSearchPath) {
  std::ofstream(dir_ + "/tavel-probe") << "#!/bin/sh\necho found > " << dir_ << "/out\n";
  ASSERT_EQ(chmod((dir_ + "/tavel-probe").c_str(), 0755), 0);
  // Copied, because setenv may invalidate the pointer getenv returned.
  const std::string old_path = getenv("PATH");
  setenv("PATH", (dir_ + ":" + old_path).c_str(), 1);
  const Status s = RunProgram("tavel-probe", {}, Streams::kDetached);
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(Read("out"), "found\n");
}

TEST_F(ProcessTest, ArgumentsArriveAsSeparateWordsWithoutAShell) {
  // printf repeats its format for each argument, so every word ends in its own line feed and the
  // empty last one shows up as a bare line.
  ASSERT_TRUE(Shell("printf '%s\\n' \"$@\" > " + dir_ + "/args",
                    {"two words", "$(touch " + dir_ + "/injected)", "*", ""})
                  .ok());
  EXPECT_EQ(Read("args"), "two words\n$(touch " + dir_ + "/injected)\n*\n\n");
  EXPECT_NE(access((dir_ + "/injected").c_str(), F_OK), 0);
}

TEST_F(ProcessTest, StandardStreamsFollowTheMode) {
  // Where attached streams lead depends on how the test itself was started, so the expected
  // targets come from its own descriptors.
  const std::string out = linkTarget("/proc/self/fd/1");
  const std::string err = linkTarget("/proc/self/fd/2");
  EXPECT_EQ(StreamsOf(Streams::kAttached), "/dev/null\n" + out + "\n" + err + "\n");
  EXPECT_EQ(StreamsOf(Streams::kErrorOnly), "/dev/null\n/dev/null\n" + err + "\n");
  EXPECT_EQ(StreamsOf(Streams::kDetached), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(ProcessTest, OutputCanBeReadAndAFailingProgramStillGivesWhatItWrote) {
  std::string output;
  const Status s = programRunner().Run(
      {"sh",
       {"-c", "echo ActiveState=active; head -c 70000 /dev/zero | tr '\\0' x; exit 3"},
       Streams::kDetached,
       &output});
  EXPECT_EQ(s.ok() ? "" : s.error().text(), "exit status 3");
  EXPECT_EQ(output.substr(0, 19), "ActiveState=active\n");
  EXPECT_EQ(output.size(), 19u + 70000u);
}

// What systemctl says on refusal goes to its standard error: captured runs
// keep it, in the order written, for the failure line.
TEST_F(ProcessTest, ACapturedRunReadsBothStreams) {
  std::string output;
  const Status s =
      programRunner().Run({"sh",
                           {"-c", "echo created; echo 'Unit file is masked.' >&2; exit 1"},
                           Streams::kCaptured,
                           &output});
  EXPECT_EQ(s.error().text(), "exit status 1");
  EXPECT_EQ(output, "created\nUnit file is masked.\n");
}

TEST_F(ProcessTest, AnInterruptWhileWaitingIsLeftToTheProgram) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  // $PPID is this test process: it survives only because the runner ignores SIGINT during the run.
  EXPECT_EQ(Shell("kill -INT $PPID; exit 4").error().text(), "exit status 4");
  // The child itself must still die of SIGINT, although it is spawned while its parent ignores it.
  EXPECT_EQ(Shell("kill -INT $$").error().text(), "signal: interrupt");
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// Stands in for the spawning runner and remembers what it was asked.
class RecordingRunner : public ProgramRunner {
 public:
  Status Run(const ProgramRun& run) override {
    runs.push_back(run.program);
    return Error("exit status 7");
  }
  std::vector<std::string> runs;
};

TEST_F(ProcessTest, ARunnerCanBeReplaced) {
  RecordingRunner fake;
  ProgramRunner* previous = SetProgramRunner(&fake);
  const Status s = RunProgram("systemctl", {"start"}, Streams::kAttached);
  // The runner is held by plain pointer, so it must be swapped out before fake goes out of scope.
  SetProgramRunner(previous);
  EXPECT_EQ(s.error().text(), "exit status 7");
  EXPECT_THAT(fake.runs, ::testing::ElementsAre("systemctl"));
  EXPECT_TRUE(Shell("exit 0").ok());
}

}  // namespace
}  // namespace tavel
