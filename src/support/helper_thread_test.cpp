#include "support/helper_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>

namespace tavel {
namespace {

sigset_t currentMask() {
  sigset_t mask;
  // With a null new set nothing is changed; the current mask is only reported.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

TEST(HelperThreadTest, TheThreadAndThoseItStartsBlockTerminationSignalsWhileTheCallerKeepsItsMask) {
  sigset_t before;
  sigemptyset(&before);
  sigaddset(&before, SIGUSR1);
  sigset_t saved;
  pthread_sigmask(SIG_SETMASK, &before, &saved);

  sigset_t helper;
  sigset_t grandchild;
  Result<std::thread> started = StartHelperThread([&] {
    helper = currentMask();
    std::thread([&] { grandchild = currentMask(); }).join();
  });
  ASSERT_TRUE(started.ok()) << started.error().text();
  started->join();
  const sigset_t after = currentMask();
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  for (const sigset_t& mask : {helper, grandchild}) {
    EXPECT_TRUE(sigismember(&mask, SIGINT));
    EXPECT_TRUE(sigismember(&mask, SIGTERM));
    EXPECT_TRUE(sigismember(&mask, SIGUSR1));
    // The other signals that would end the process are captured too; the
    // rest stay as the caller had them.
    for (int signo : {SIGHUP, SIGQUIT, SIGXCPU, SIGUSR2, SIGALRM}) {
      EXPECT_TRUE(sigismember(&mask, signo)) << signo;
    }
    EXPECT_FALSE(sigismember(&mask, SIGWINCH));
  }
  EXPECT_FALSE(sigismember(&after, SIGINT));
  EXPECT_FALSE(sigismember(&after, SIGTERM));
  EXPECT_TRUE(sigismember(&after, SIGUSR1));
}

}  // namespace
}  // namespace tavel
