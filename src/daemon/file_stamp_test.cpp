#include "daemon/file_stamp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tavel {
namespace {

// A file's stamp keeps a date after January 2038 (a 32-bit time_t would
// fail or wrap there), and tells content changes apart by size and ctime.
TEST(FileStamp, OfAFileDatedAfter2038) {
  char tmpl[] = "/tmp/tavel-stamp-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/alarm.json";
  std::ofstream(path) << "{}";
  constexpr time_t kIn2040 = 2208988800;  // 2040-01-01T00:00:00Z
  const struct timespec times[2] = {{kIn2040, 0}, {kIn2040, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  const Result<FileStamp> stamp = StampOf(path);
  ASSERT_TRUE(stamp.ok()) << stamp.error().text();
  EXPECT_EQ(stamp->mtimeNs, std::int64_t{kIn2040} * 1'000'000'000 + 500);
  EXPECT_EQ(stamp->size, 2);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace tavel
