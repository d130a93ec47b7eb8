/*
 * Tests the path functions with tables of inputs and expected texts, and the file functions on
 * real entries in a temporary directory that each FilesTest creates and removes. Error texts are
 * compared in full, because the operation and path they name show which step failed. The two ways
 * to a parent directory are also checked against each other, so a change to one must keep the
 * other in step.
 */
#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace tavel {
namespace {

TEST(CleanPath, IsLexical) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"/data/alarm/", "/data/alarm"},
      {"/data//alarm", "/data/alarm"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"a/b/../../..", ".."},
      {"data/alarm", "data/alarm"},
      {"/a/b/c/../..", "/a"},
      {"..", ".."},
      {"./", "."},
  };
  // The input is printed on failure, since the loop gives all cases the same source line.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(ParentDir, OfEventPaths) {
  EXPECT_EQ(ParentDir("/srv/json/a.json"), "/srv/json");
  EXPECT_EQ(ParentDir("/a.json"), "/");
  EXPECT_EQ(ParentDir("a.json"), ".");
  EXPECT_EQ(ParentDir("/srv//json//a.json"), "/srv/json");
  EXPECT_EQ(BaseName("/srv/json/alarm.json"), "alarm.json");
  EXPECT_EQ(BaseName("alarm.json"), "alarm.json");
}

// The shortcut for a watch's own event paths gives what ParentDir gives.
TEST(ParentDir, OfCleanPathsWithoutCleaning) {
  // With "/" the joined path is "//a.json", which is not clean; cutting before the last separator
  // still leaves "/". With "." it is "./a.json", whose parent stays ".".
  for (const std::string dir : {"/srv/json", "/", "/a", "rel/dir", "../up", "."}) {
    for (const std::string name : {"a.json", "x", ".hidden"}) {
      const std::string path = dir + "/" + name;
      EXPECT_EQ(ParentDirOfClean(path), ParentDir(path)) << path;
      EXPECT_EQ(ParentDirOfClean(path), dir) << path;
    }
    // The directory alone is valid input too: "/" is its own parent, "/a" gives "/" and "../up"
    // gives "..".
    EXPECT_EQ(ParentDirOfClean(dir), ParentDir(dir)) << dir;
  }
  EXPECT_EQ(ParentDirOfClean("a.json"), ".");
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavel-files-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(FilesTest, EnsureDirCreatesParentsAndAcceptsExisting) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(EnsureDir(deep).ok());
  struct stat st {};
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The second call finds the directory with its first stat and creates nothing.
  EXPECT_TRUE(EnsureDir(deep).ok());
  // ".." after a missing folder needs that folder, as the kernel walks it.
  ASSERT_TRUE(EnsureDir(dir_ + "/x/../y").ok());
  // The folder "x" has to be created on the way, although "y" ends up beside it and not inside.
  EXPECT_EQ(stat((dir_ + "/y").c_str(), &st), 0);
}

TEST_F(FilesTest, EnsureDirBelowAFileFails) {
  std::ofstream(dir_ + "/file") << "x";
  const Status s = EnsureDir(dir_ + "/file/sub");
  ASSERT_FALSE(s.ok());
  // The error names "/file", where the walk up the parents met something that is not a directory,
  // and not the "/file/sub" that was asked for.
  EXPECT_EQ(s.error().text(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(FilesTest, ReadFileNamesOperationAndPath) {
  std::ofstream(dir_ + "/f") << "content";
  EXPECT_EQ(ReadFile(dir_ + "/f").value(), "content");
  const auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/none: no such file or directory");
  EXPECT_TRUE(missing.error().IsNotFound());
  // A directory can be opened for reading, so the failure comes from the read and the text begins
  // with "read", unlike the missing file above.
  const auto directory = ReadFile(dir_);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().text(), "read " + dir_ + ": is a directory");
}

TEST_F(FilesTest, DirectoryNamesOfEntriesDatedAfter2038) {
  std::ofstream(dir_ + "/alarm.json") << "{}";
  ASSERT_TRUE(EnsureDir(dir_ + "/sub").ok());
  // 2040-01-01T00:00:00Z, on the directory itself too.
  const struct timespec in2040[2] = {{2208988800, 0}, {2208988800, 0}};
  // The empty name stands for dir_ itself. Its date is set after both entries exist, because
  // adding an entry would set the directory's modification time back to now. 2208988800 seconds
  // lie beyond 2147483647, the largest signed 32-bit value.
  for (const char* name : {"/alarm.json", "/sub", ""}) {
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + name).c_str(), in2040, 0), 0);
  }
  auto names = DirectoryNames(dir_);
  ASSERT_TRUE(names.ok()) << names.error().text();
  // The directory gives its names in no fixed order.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"alarm.json", "sub"}));
  const auto missing = DirectoryNames(dir_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/none: no such file or directory");
}

TEST(AbsolutePath, JoinsTheWorkingDirectoryWithoutCleaning) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  // In the root directory the working directory already ends in the separator, so none is added to
  // the expected text.
  const std::string slash = here == "/" ? "" : "/";
  // The ".." survives here and the "." in the next case, which shows that neither branch cleans
  // the path.
  EXPECT_EQ(AbsolutePath("/in/../a.json").value(), "/in/../a.json");
  EXPECT_EQ(AbsolutePath("a/./b.json").value(), here + slash + "a/./b.json");
  EXPECT_EQ(AbsolutePath("").value(), here);
}

TEST(LowerExtension, FromTheLastDotOfTheLastElement) {
  const struct {
    std::string_view path, ext;
  } cases[] = {
      {"/in/alarm.json", ".json"}, {"/in/ALARM.JSON", ".json"}, {"/in/a.json.tmp", ".tmp"},
      {"/in/report.Pdf", ".pdf"},  {"/in/README", ""},          {"/in.d/README", ""},
      {"/in/.json", ".json"},      {"/in/trailing.", "."},      {"alarm.json", ".json"},
      {"/in/kelvin.\u212A", ".k"},  // simple Unicode lower case, KELVIN SIGN to k
  };
  // The cases cover a dot in a directory's name, which does not count, a name that is all
  // extension, and a final dot, which is an extension by itself. The KELVIN SIGN case would fail
  // with a lower-casing that knows ASCII alone.
  for (const auto& c : cases) EXPECT_EQ(LowerExtension(c.path), c.ext) << c.path;
}

}  // namespace
}  // namespace tavel
