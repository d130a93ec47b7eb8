// A flush that takes as long as a slow disk's: preloaded into the daemon
// (LD_PRELOAD), it delays fsync and fdatasync of every file whose path
// contains $TAVEL_SLOW_FSYNC_MATCH (default "state.db") by the number of
// milliseconds that the file $TAVEL_SLOW_FSYNC_FILE holds at that moment
// (none, or 0: no delay), then flushes as usual. Read at every flush, so
// that a benchmark can let the daemon start at full speed and slow the disk
// afterwards. For bench/disk_latency.py only; nothing of the program links
// it.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool slowed(int fd, long& ms) {
  const char* file = std::getenv("TAVEL_SLOW_FSYNC_FILE");
  if (file == nullptr) return false;
  std::FILE* f = std::fopen(file, "re");
  if (f == nullptr) return false;
  char delay[32] = {};
  const std::size_t got = std::fread(delay, 1, sizeof delay - 1, f);
  std::fclose(f);
  delay[got] = '\0';
  ms = std::strtol(delay, nullptr, 10);
  if (ms <= 0) return false;
  const char* match = std::getenv("TAVEL_SLOW_FSYNC_MATCH");
  if (match == nullptr || *match == '\0') match = "state.db";
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return std::strstr(path, match) != nullptr;
}

void pause(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&left, &left) != 0) {
  }
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  long ms = 0;
  if (slowed(fd, ms)) pause(ms);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  long ms = 0;
  if (slowed(fd, ms)) pause(ms);
  return real(fd);
}
