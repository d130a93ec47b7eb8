#include "support/guarded_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tavel {
namespace {

class GuardedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavel-guarded-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array; dir_ takes a
    // copy before it goes out of scope.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Write(const std::string& name, const std::string& content) {
    // The unnamed stream is closed at the end of this statement, so the content is in the file
    // before the path is returned.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

TEST_F(GuardedFilesTest, CopyFileCopiesAndReplaces) {
  // The explicit length keeps the zero byte and the b after it; without it the string would end at
  // "a".
  const std::string src = Write("src", std::string("a\0b", 3));
  // At 23 bytes against 3, an old tail would show if dst were not truncated.
  const std::string dst = Write("dst", "much longer old content");
  ASSERT_TRUE(CopyFile(src, dst).ok());
  EXPECT_EQ(ReadFileNoFollow(dst).value(), std::string("a\0b", 3));
}

TEST_F(GuardedFilesTest, ExclusiveCopyKeepsAnExistingFile) {
  const std::string src = Write("src", "new");
  const std::string dst = Write("dst", "old");
  const Status s = CopyFile(src, dst, CopyMode::kExclusive);
  ASSERT_FALSE(s.ok());
  // O_EXCL fails in the open itself, before CopyFile reaches the steps that unlink dst on failure,
  // so the old file survives.
  EXPECT_EQ(s.error().sys_errno(), EEXIST);
  EXPECT_EQ(ReadFileNoFollow(dst).value(), "old");
}

TEST_F(GuardedFilesTest, ACopyThatFailsPartWayLeavesNoFileBehind) {
  // A directory opens for reading and then fails the first read, after the
  // destination was created (and, when replacing, truncated).
  for (const CopyMode mode : {CopyMode::kExclusive, CopyMode::kReplace}) {
    SCOPED_TRACE(mode == CopyMode::kExclusive ? "exclusive" : "replace");
    const std::string dst = dir_ + "/dst";
    // The exclusive round needs the name free, or it would end with EEXIST before reading
    // anything.
    if (mode == CopyMode::kReplace) Write("dst", "old");
    const Status s = CopyFile(dir_, dst, mode);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "read " + dir_ + ": is a directory");
    EXPECT_FALSE(StatNoFollow(dst).ok()) << "a partial copy stayed at " << dst;
  }
}

TEST_F(GuardedFilesTest, NewCopiesGetMode0644LessTheUmask) {
  const std::string src = Write("src", "x");
  const mode_t old = umask(027);
  ASSERT_TRUE(CopyFile(src, dir_ + "/dst").ok());
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/dst").c_str(), &st), 0);
  // 0644 & ~027 is 0640: the umask takes the read bit from others.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(GuardedFilesTest, SymbolicLinksAreNotFollowed) {
  const std::string secret = Write("secret", "root only");
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  EXPECT_EQ(ReadFileNoFollow(link).error().text(),
            "open " + link + ": is a symbolic link, not followed");
  EXPECT_EQ(StatNoFollow(link).error().text(),
            "stat " + link + ": is a symbolic link, not followed");
  EXPECT_FALSE(CopyFile(link, dir_ + "/copy").ok());
  // Nor is a link planted where the copy should go.
  const std::string planted = dir_ + "/planted";
  ASSERT_EQ(symlink(secret.c_str(), planted.c_str()), 0);
  // The open of dst fails on the link before O_TRUNC can act, so the link's target keeps its
  // content.
  EXPECT_FALSE(CopyFile(Write("src", "x"), planted).ok());
  EXPECT_EQ(ReadFileNoFollow(secret).value(), "root only");
}

TEST_F(GuardedFilesTest, AFifoDoesNotBlockTheReader) {
  const std::string fifo = dir_ + "/pipe.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // With no writer on the pipe, O_NONBLOCK lets the open return at once and the first read reports
  // end of file, hence empty content.
  EXPECT_EQ(ReadFileNoFollow(fifo).value(), "");
  EXPECT_EQ(CopyFile(dir_ + "/missing", dir_ + "/x").error().text(),
            "open " + dir_ + "/missing: no such file or directory");
}

// A file only our own program writes: nothing but a small regular file is
// read, and nothing else blocks the reader or fills its memory.
TEST_F(GuardedFilesTest, OnlyASmallRegularFileIsRead) {
  const std::string small = Write("small", "{}");
  const std::string exact = Write("exact", std::string(16, 'x'));
  const std::string large = Write("large", std::string(17, 'x'));
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = dir_ + "/zero";
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  EXPECT_EQ(ReadRegularFileNoFollow(small, 16).value(), "{}");
  EXPECT_EQ(ReadRegularFileNoFollow(exact, 16).value(), std::string(16, 'x'));
  const struct {
    std::string path, error;
  } refused[] = {
      {large, "read " + large + ": larger than 16 bytes"},
      {fifo, "read " + fifo + ": not a regular file (a FIFO)"},
      {zero, "open " + zero + ": is a symbolic link, not followed"},
      {"/dev/zero", "read /dev/zero: not a regular file (a character device)"},
      {dir_, "read " + dir_ + ": not a regular file (a directory)"},
      {dir_ + "/none", "open " + dir_ + "/none: no such file or directory"},
  };
  for (const auto& r : refused) {
    const Result<std::string> read = ReadRegularFileNoFollow(r.path, 16);
    ASSERT_FALSE(read.ok()) << r.path;
    EXPECT_EQ(read.error().text(), r.error);
  }
}

}  // namespace
}  // namespace tavel
