// Debian builds the C++ runtime of 32-bit arm (libstdc++.a, which the
// release files link in) with a 32-bit time_t. Its clocks read the time
// through the 32-bit clock_gettime, which fails from January 2038 on (the
// runtime ignores the failure and returns garbage), its sleeps go through
// the 32-bit nanosleep and its file buffers through the 32-bit fstat64,
// which fails on a file dated after 2038; its timed future waits and ioctl
// use 32-bit forms too (see time32.cpp). The program is built with a
// 64-bit time_t; the link sends those calls of the runtime here (--wrap,
// see CMakeLists.txt), and from here they reach the C library's 64-bit
// forms. std::filesystem's status calls have the same flaw and are not
// used (see support/files.h).
#include "runtime/time64.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>

static_assert(sizeof(time_t) == 8, "this unit needs a 64-bit time_t (_TIME_BITS=64)");

namespace {

std::chrono::nanoseconds readClock(clockid_t clock) {
  struct timespec now {};
  // Neither clock fails given a valid address.
  ::clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

// std::chrono::system_clock::now() and steady_clock::now(), by their
// mangled names, so that the runtime's own are never linked.
std::chrono::system_clock::time_point WrappedSystemClockNow() __asm__(
    "__wrap__ZNSt6chrono3_V212system_clock3nowEv");
std::chrono::steady_clock::time_point WrappedSteadyClockNow() __asm__(
    "__wrap__ZNSt6chrono3_V212steady_clock3nowEv");

std::chrono::system_clock::time_point WrappedSystemClockNow() {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(readClock(CLOCK_REALTIME)));
}

std::chrono::steady_clock::time_point WrappedSteadyClockNow() {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(readClock(CLOCK_MONOTONIC)));
}

// The runtime asks how many bytes a file buffer or the random device holds
// (FIONREAD, RNDGETENTCNT): requests without a time in them, which the
// 64-bit form passes on unchanged.
extern "C" int __wrap_ioctl(int fd, unsigned long request, void* arg) {
  return ::ioctl(fd, request, arg);
}

namespace tavel {

int FileStatusOf(int fd, FileStatus64* out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  *out = FileStatus64{.dev = st.st_dev,
                      .ino = st.st_ino,
                      .mode = st.st_mode,
                      .nlink = st.st_nlink,
                      .uid = st.st_uid,
                      .gid = st.st_gid,
                      .rdev = st.st_rdev,
                      .size = st.st_size,
                      .blockSize = st.st_blksize,
                      .blocks = st.st_blocks,
                      .atimeSec = st.st_atim.tv_sec,
                      .mtimeSec = st.st_mtim.tv_sec,
                      .ctimeSec = st.st_ctim.tv_sec,
                      .atimeNsec = static_cast<std::int32_t>(st.st_atim.tv_nsec),
                      .mtimeNsec = static_cast<std::int32_t>(st.st_mtim.tv_nsec),
                      .ctimeNsec = static_cast<std::int32_t>(st.st_ctim.tv_nsec)};
  return 0;
}

int ClockTime(int clock, std::int64_t* sec, std::int32_t* nsec) {
  struct timespec now {};
  if (::clock_gettime(clock, &now) != 0) return -1;
  *sec = now.tv_sec;
  *nsec = static_cast<std::int32_t>(now.tv_nsec);
  return 0;
}

int SleepFor(std::int64_t sec, std::int32_t nsec, std::int64_t* leftSec, std::int32_t* leftNsec) {
  const struct timespec want { static_cast<time_t>(sec), nsec };
  struct timespec left {};
  const int result = ::nanosleep(&want, &left);
  *leftSec = left.tv_sec;
  *leftNsec = static_cast<std::int32_t>(left.tv_nsec);
  return result;
}

}  // namespace tavel
