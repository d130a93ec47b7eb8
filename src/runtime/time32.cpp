// The C++ runtime's calls of the 32-bit nanosleep, fstat64, clock_gettime
// and gettimeofday, taken in the runtime's own layouts: this unit is built without _TIME_BITS=64
// (see CMakeLists.txt), so struct timespec and struct stat64 here are the ones the runtime was
// compiled with. The work is done by time64.cpp.
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <climits>
#include <cstdint>

#include "runtime/time64.h"

static_assert(sizeof(time_t) == 4, "this unit takes the runtime's 32-bit time_t");

namespace {

// A date after 2038 as the latest the old layout holds: the runtime's file
// buffer reads only the type and size, and failing (as the C library's
// 32-bit fstat64 does) would lose those too.
time_t fitted(std::int64_t seconds) {
  return seconds > INT32_MAX   ? INT32_MAX
         : seconds < INT32_MIN ? INT32_MIN
                               : static_cast<time_t>(seconds);
}

}  // namespace

extern "C" {

// The runtime's timed wait on a std::future (futex.o) reads the clocks
// itself: the monotonic one fits, and the wall clock is given up to 2038
// only. The program waits on futures without a deadline.
int __wrap_clock_gettime(clockid_t clock, struct timespec* now) {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  if (tavel::ClockTime(clock, &sec, &nsec) != 0) return -1;
  *now = {fitted(sec), nsec};
  return 0;
}

int __wrap_gettimeofday(struct timeval* now, void*) {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  tavel::ClockTime(CLOCK_REALTIME, &sec, &nsec);
  *now = {fitted(sec), nsec / 1000};
  return 0;
}

int __wrap_nanosleep(const struct timespec* wanted, struct timespec* left) {
  std::int64_t leftSec = 0;
  std::int32_t leftNsec = 0;
  const int result = tavel::SleepFor(wanted->tv_sec, wanted->tv_nsec, &leftSec, &leftNsec);
  if (result != 0 && left != nullptr) {
    left->tv_sec = fitted(leftSec);
    left->tv_nsec = leftNsec;
  }
  return result;
}

int __wrap_fstat64(int fd, struct stat64* out) {
  tavel::FileStatus64 st;
  if (tavel::FileStatusOf(fd, &st) != 0) return -1;
  *out = {};
  out->st_dev = st.dev;
  out->st_ino = st.ino;
  out->st_mode = st.mode;
  out->st_nlink = st.nlink;
  out->st_uid = st.uid;
  out->st_gid = st.gid;
  out->st_rdev = st.rdev;
  out->st_size = st.size;
  out->st_blksize = st.blockSize;
  out->st_blocks = st.blocks;
  out->st_atim = {fitted(st.atimeSec), st.atimeNsec};
  out->st_mtim = {fitted(st.mtimeSec), st.mtimeNsec};
  out->st_ctim = {fitted(st.ctimeSec), st.ctimeNsec};
  return 0;
}

}  // extern "C"
