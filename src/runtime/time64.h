#pragma once

#include <cstdint>

// What the 64-bit time half of the runtime glue (time64.cpp) gives the half
// built with the C++ runtime's 32-bit time_t (time32.cpp), in types that
// are the same in both.

namespace tavel {

struct FileStatus64 {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t mode = 0;
  std::uint32_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t rdev = 0;
  std::int64_t size = 0;
  std::int64_t blockSize = 0;
  std::int64_t blocks = 0;
  std::int64_t atimeSec = 0, mtimeSec = 0, ctimeSec = 0;
  std::int32_t atimeNsec = 0, mtimeNsec = 0, ctimeNsec = 0;
};

// fstat with the C library's 64-bit time; -1 and errno on failure.
int FileStatusOf(int fd, FileStatus64* out);

// clock_gettime with the C library's 64-bit time.
int ClockTime(int clock, std::int64_t* sec, std::int32_t* nsec);

// nanosleep with the C library's 64-bit time; the time left when a signal
// cut it short goes to *leftSec and *leftNsec.
int SleepFor(std::int64_t sec, std::int32_t nsec, std::int64_t* leftSec, std::int32_t* leftNsec);

}  // namespace tavel
