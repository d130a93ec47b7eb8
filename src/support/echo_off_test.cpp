/*
 * Checks EchoOff on a pseudo-terminal by reading the terminal's own settings before, during and
 * after its lifetime. The signal cases run in a forked child, because the signal is meant to end
 * the process. The settings belong to the terminal and not to a process, so the parent, which
 * holds the same slave side open, can see what the child left behind.
 */
#include "support/echo_off.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavel {
namespace {

// A pseudo-terminal whose slave side stands for a person's terminal.
class EchoOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    close(slave_);
    close(master_);
  }

  bool Echoes() const {
    struct termios t {};
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }

  // How a child that turns the echo off and then raises `signo` ends;
  // `ignored` has it ignore the signal first.
  int ChildRaising(int signo, bool ignored) {
    const pid_t pid = fork();
    if (pid == 0) {
      // This must come before EchoOff is made: its constructor looks at the current action to
      // decide whether to install its handler.
      if (ignored) signal(signo, SIG_IGN);
      bool active = false;
      {
        // The inner scope makes the destructor run before _exit, which runs none.
        EchoOff hidden(slave_);
        active = hidden.Active();
        raise(signo);
      }
      // Reached when the signal did not end the child: 7 says the echo had been off, 8 that it had
      // not. _exit also skips the exit handlers and buffered output inherited from the parent.
      _exit(active ? 7 : 8);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
  }

  int master_ = -1;
  int slave_ = -1;
};

TEST_F(EchoOffTest, OffWhileAliveAndBackAfter) {
  struct termios before {};
  ASSERT_EQ(tcgetattr(slave_, &before), 0);
  ASSERT_TRUE(Echoes());
  {
    EchoOff hidden(slave_);
    EXPECT_TRUE(hidden.Active());
    EXPECT_FALSE(Echoes());
  }
  struct termios after {};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST_F(EchoOffTest, APipeIsLeftAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(EchoOff(fds[0]).Active());
  close(fds[0]);
  close(fds[1]);
}

TEST_F(EchoOffTest, ASignalThatEndsTheProcessGivesTheEchoBackFirst) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    const int status = ChildRaising(signo, false);
    ASSERT_TRUE(WIFSIGNALED(status)) << signo;
    EXPECT_EQ(WTERMSIG(status), signo);
    // A child killed by a signal runs no destructor, so the echo can have come back through the
    // handler alone.
    EXPECT_TRUE(Echoes()) << signo;
  }
}

TEST_F(EchoOffTest, AnIgnoredSignalStaysIgnored) {
  const int status = ChildRaising(SIGINT, true);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_TRUE(Echoes());
}

}  // namespace
}  // namespace tavel
