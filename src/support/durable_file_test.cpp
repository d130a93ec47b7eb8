/*
 * Runs WriteFileAtomic, SyncFile and SyncDir on real files in a fresh temporary directory for each
 * test. The fixture also fixes the umask, so that permission bits can be compared exactly, and
 * undoes both in TearDown. The write tests look at the outcome and then at the sorted directory
 * listing, where a temporary file left behind would show up as a second entry. The failure tests
 * compare the error text, which tells at which step the write stopped.
 */
#include "support/durable_file.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/files.h"

namespace tavel {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class DurableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavel-durable-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The umask belongs to the whole process, so the old one is kept and put back for whatever
    // test runs next.
    old_umask_ = umask(022);
  }
  void TearDown() override {
    umask(old_umask_);
    std::system(("rm -rf " + dir_).c_str());
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  struct stat Stat(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(stat(Path(name).c_str(), &st), 0);
    return st;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") {
        names.push_back(e->d_name);
      }
    }
    closedir(d);
    // readdir promises no order, and ElementsAre compares in sequence.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(DurableFileTest, NewFileGetsTheGivenModeLessUmask) {
  ASSERT_TRUE(WriteFileAtomic(Path("cfg.json"), "{\n}", 0666).ok());
  EXPECT_EQ(ReadFile(Path("cfg.json")).value(), "{\n}");
  // 0666 with the bits of 022 cleared is 0644.
  EXPECT_EQ(Stat("cfg.json").st_mode & 07777, 0644u);
  EXPECT_THAT(Entries(), ElementsAre("cfg.json"));
}

TEST_F(DurableFileTest, ExistingFileKeepsModeAndOwner) {
  // The old text is longer than the new one, so a write that reused the file without truncating it
  // would leave a tail and fail the content check.
  std::ofstream(Path("cfg.json")) << "old content that is longer than the new";
  ASSERT_EQ(chmod(Path("cfg.json").c_str(), 0640), 0);
  // Giving a file to another user needs privilege: run as an ordinary user, the test stops at this
  // assertion.
  ASSERT_EQ(chown(Path("cfg.json").c_str(), 1234, 5678), 0);
  // The mode passed here differs from the file's 0640, which shows that the existing mode wins
  // over new_mode.
  ASSERT_TRUE(WriteFileAtomic(Path("cfg.json"), "new", 0600).ok());
  EXPECT_EQ(ReadFile(Path("cfg.json")).value(), "new");
  const struct stat st = Stat("cfg.json");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_THAT(Entries(), ElementsAre("cfg.json"));
}

TEST_F(DurableFileTest, FailedRenameLeavesNothingBehind) {
  // A file cannot be renamed over a directory, so the write gets as far as its last step and has a
  // temporary file to clean up.
  ASSERT_EQ(mkdir(Path("cfg.json").c_str(), 0755), 0);
  std::ofstream(Path("cfg.json/inside")) << "x";
  const Status s = WriteFileAtomic(Path("cfg.json"), "new", 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), MatchesRegex("rename " + dir_ + "/\\.cfg\\.json\\.tmp-[0-9]+ " +
                                             dir_ + "/cfg\\.json: is a directory"));
  EXPECT_THAT(Entries(), ElementsAre("cfg.json"));
}

TEST_F(DurableFileTest, MissingDirectoryFailsAtOpen) {
  const Status s = WriteFileAtomic(Path("none/cfg.json"), "new", 0600);
  ASSERT_FALSE(s.ok());
  // The error names the temporary file, not the target, because that is the file being opened.
  EXPECT_THAT(s.error().text(), MatchesRegex("open " + dir_ +
                                             "/none/\\.cfg\\.json\\.tmp-[0-9]+: no such file or "
                                             "directory"));
}

TEST_F(DurableFileTest, SyncNamesWhatItCouldNotOpen) {
  std::ofstream(Path("f")) << "x";
  EXPECT_TRUE(SyncFile(Path("f")).ok());
  EXPECT_TRUE(SyncDir(dir_).ok());
  EXPECT_EQ(SyncFile(Path("none")).error().text(),
            "open " + Path("none") + ": no such file or directory");
  EXPECT_EQ(SyncDir(Path("f")).error().text(), "open " + Path("f") + ": not a directory");
}

}  // namespace
}  // namespace tavel
