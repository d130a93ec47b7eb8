// The C++ runtime's clocks, sleeps and file buffers as the program sees
// them. On 32-bit arm they go through runtime/time64.cpp; cross-test runs
// these under emulation of the Pi 1 with the monotonic clock moved past
// what a 32-bit time_t holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds cLibraryClock(clockid_t clock) {
  struct timespec now {};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(Clocks, AgreeWithTheCLibrarysSixtyFourBitTime) {
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_LT(std::chrono::abs(wall - cLibraryClock(CLOCK_REALTIME)), 1s);
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  EXPECT_LT(std::chrono::abs(steady - cLibraryClock(CLOCK_MONOTONIC)), 1s);
}

TEST(Clocks, SleepLastsAtLeastItsDuration) {
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

class FileDatedAfter2038 : public ::testing::Test {
 protected:
  // 2040-01-01T00:00:00Z
  static constexpr time_t kIn2040 = 2208988800;

  void SetUp() override {
    char tmpl[] = "/tmp/tavel-time64-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/alarm.json";
    std::ofstream(path_) << "{\"casenumber\":\"2040\"}";
    const struct timespec times[2] = {{kIn2040, 0}, {kIn2040, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, dir_.c_str(), times, 0), 0);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string dir_;
  std::string path_;
};

TEST_F(FileDatedAfter2038, IsReadThroughAFileBuffer) {
  std::ifstream in(path_);
  ASSERT_TRUE(in);
  EXPECT_GT(in.rdbuf()->in_avail(), 0);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "{\"casenumber\":\"2040\"}");
}

}  // namespace
