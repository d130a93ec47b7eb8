#include "support/guarded_dirs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/durable_file.h"
#include "support/guarded_files.h"

namespace tavel {
namespace {

using ::testing::ElementsAre;

// A scratch tree: `secret` stands for a root-only directory that a link
// put in place of a configured one would lead to.
class GuardedDirsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    UseOpenat2ForTesting(GetParam());
    char tmpl[] = "/tmp/tavel-guarded-dirs-XXXXXX";
    root_ = mkdtemp(tmpl);
    MakeDir("secret");
    Write("secret/alarm.json", "secret");
  }
  void TearDown() override {
    UseOpenat2ForTesting(true);
    guardedDirs().Release(Path("share/json"));
    std::system(("rm -rf " + root_).c_str());
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  void MakeDir(const std::string& name) { ASSERT_EQ(::mkdir(Path(name).c_str(), 0755), 0); }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(Path(target).c_str(), Path(name).c_str()), 0);
  }
  void Move(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(Path(from).c_str(), Path(to).c_str()), 0);
  }
  std::string OpenText(const std::string& name) {
    Result<UniqueFd> fd = OpenDirNoLinks(Path(name));
    return fd.ok() ? "ok" : fd.error().text();
  }

  std::string root_;
};

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, GuardedDirsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Openat2" : "Walk"; });

TEST_P(GuardedDirsTest, NoLinkIsFollowedAnywhereInThePath) {
  MakeDir("share");
  MakeDir("share/json");
  Write("share/file", "");
  Link("secret", "share/link");
  Link("share", "via");
  EXPECT_EQ(OpenText("share/json"), "ok");
  EXPECT_EQ(OpenText("share/link"),
            "open " + Path("share/link") + ": is a symbolic link, not followed");
  EXPECT_EQ(OpenText("via/json"),
            "open " + Path("via/json") + ": " + Path("via") + " is a symbolic link, not followed");
  EXPECT_EQ(OpenText("share/none"), "open " + Path("share/none") + ": no such file or directory");
  EXPECT_EQ(OpenText("share/file"), "open " + Path("share/file") + ": not a directory");
  EXPECT_EQ(OpenDirNoLinks(Path("via/json")).error().sys_errno(), ELOOP);
}

TEST_P(GuardedDirsTest, MakingADirectoryNeverGoesThroughALink) {
  MakeDir("share");
  Write("share/file", "");
  Link("secret", "share/link");
  ASSERT_TRUE(EnsureDirNoLinks(Path("share/a/b")).ok());
  struct stat st {};
  EXPECT_EQ(::stat(Path("share/a/b").c_str(), &st), 0);
  EXPECT_EQ(EnsureDirNoLinks(Path("share/link/q")).error().text(),
            "open " + Path("share/link/q") + ": " + Path("share/link") +
                " is a symbolic link, not followed");
  EXPECT_NE(::stat(Path("secret/q").c_str(), &st), 0);
  EXPECT_EQ(EnsureDirNoLinks(Path("share/file/q")).error().text(),
            "mkdir " + Path("share/file") + ": not a directory");
}

// A file of a guarded directory is reached in that directory and in no
// other: not through a link put in its place, not in another directory put
// there, and again once the directory itself is back.
TEST_P(GuardedDirsTest, AGuardedDirectoryIsReachedAsItselfOnly) {
  MakeDir("share");
  MakeDir("share/json");
  Write("share/json/alarm.json", "own");
  const std::string dir = Path("share/json");
  const std::string file = dir + "/alarm.json";
  ASSERT_TRUE(guardedDirs().Guard(dir).ok());
  EXPECT_EQ(ReadFileNoFollow(file).value(), "own");

  Move("share/json", "share/json.old");
  Link("secret", "share/json");
  EXPECT_EQ(ReadFileNoFollow(file).error().text(),
            "open " + file + ": " + dir + " is a symbolic link, not followed");
  EXPECT_EQ(StatNoFollow(file).error().sys_errno(), ELOOP);
  EXPECT_EQ(ListDirectory(dir).error().text(),
            "open " + dir + ": is a symbolic link, not followed");
  EXPECT_FALSE(WriteNewFile(dir + "/planted", "x", 0644).ok());
  EXPECT_FALSE(RemoveNoFollow(file).ok());
  EXPECT_EQ(::access(Path("secret/planted").c_str(), F_OK), -1);
  EXPECT_EQ(::access(Path("secret/alarm.json").c_str(), F_OK), 0);

  ASSERT_EQ(::unlink(dir.c_str()), 0);
  MakeDir("share/json");
  Write("share/json/alarm.json", "other");
  EXPECT_EQ(ReadFileNoFollow(file).error().text(),
            "open " + file + ": " + dir + " was replaced by another directory");
  EXPECT_EQ(ListDirectory(dir).error().text(), "open " + dir + ": replaced by another directory");

  ASSERT_EQ(::unlink(Path("share/json/alarm.json").c_str()), 0);
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  EXPECT_TRUE(ReadFileNoFollow(file).error().IsNotFound());
  Move("share/json.old", "share/json");
  EXPECT_EQ(ReadFileNoFollow(file).value(), "own");
  EXPECT_THAT(ListDirectory(dir).value(), ElementsAre("alarm.json"));
}

// The looks at a batch of closed files reach their directory once: what
// the opener opens is still only ever in the guarded directory itself, and
// it words every refusal as OpenNoFollow does.
TEST_P(GuardedDirsTest, AnOpenerReachesTheGuardedDirectoryOnceForAllItsFiles) {
  MakeDir("share");
  MakeDir("share/json");
  MakeDir("other");
  Write("share/json/alarm.json", "own");
  Write("share/json/second.json", "second");
  Write("other/alarm.json", "unguarded");
  const std::string dir = Path("share/json");
  Link("secret/alarm.json", "share/json/link.json");
  ASSERT_TRUE(guardedDirs().Guard(dir).ok());
  auto text = [](const Result<UniqueFd>& fd) -> std::string {
    if (!fd.ok()) return fd.error().text();
    Result<std::string> read = ReadOpenFile(fd->get(), "");
    return read.ok() ? *read : "opened, not readable";
  };

  NoFollowOpener opener;
  EXPECT_EQ(text(opener.Open(dir + "//second.json")), "second");
  EXPECT_EQ(text(opener.Open(dir + "/alarm.json")), "own");
  for (const std::string name : {"link.json", "gone.json", ".", ".."}) {
    EXPECT_EQ(text(opener.Open(dir + "/" + name)), text(OpenNoFollow(dir + "/" + name))) << name;
  }
  EXPECT_EQ(text(opener.Open(Path("other/alarm.json"))), "unguarded");

  // Swapped for a link within the batch: still the guarded directory.
  Move("share/json", "share/json.old");
  Link("secret", "share/json");
  EXPECT_EQ(text(opener.Open(dir + "/second.json")), "second");
  NoFollowOpener later;
  EXPECT_EQ(text(later.Open(dir + "/second.json")),
            "open " + dir + "/second.json: " + dir + " is a symbolic link, not followed");
}

TEST_P(GuardedDirsTest, NewFilesAndNamesAreMadeInTheGuardedDirectory) {
  MakeDir("share");
  MakeDir("share/json");
  const std::string dir = Path("share/json");
  ASSERT_TRUE(guardedDirs().Guard(dir).ok());
  ASSERT_TRUE(WriteNewFile(dir + "/.partial-1", "copy", 0644).ok());
  ASSERT_TRUE(RenameNoReplace(dir + "/.partial-1", dir + "/copy").ok());
  EXPECT_THAT(ListDirectory(dir).value(), ElementsAre("copy"));
  ASSERT_TRUE(RemoveNoFollow(dir + "/copy").ok());
  EXPECT_THAT(ListDirectory(dir).value(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tavel
