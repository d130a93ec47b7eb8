/*
 * Runs LostWatches against a real inotify instance and a real temporary directory, while time is
 * only a value the tests pass in, so no test sleeps. The fixture watches a directory, deletes it
 * and reports the loss; each fixture test then puts something else, or a directory, at the path
 * and looks again one period at a time. Captured log records show what was told and how often. The
 * last test covers EntriesOf by itself.
 */
#include "daemon/lost_watches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/daemon_testutil.h"

namespace tavel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::TempDir;

// A watched directory that the kernel has let go, and the looks for it,
// one kLookEvery apart on a clock of the test's own.
class LostWatchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    auto n = Notifier::Create();
    ASSERT_TRUE(n.ok()) << n.error().text();
    notifier_ = std::move(n).value();
    ASSERT_TRUE(notifier_->Add(dir_).ok());
    ASSERT_EQ(::rmdir(dir_.c_str()), 0);
    // The loss is noticed only while records are being read, so TakeLost would return nothing if
    // the queue were not drained first.
    while (notifier_->TryNext()) {
    }
    for (const NotifierLostWatch& gone : notifier_->TakeLost()) lost_.Lost(gone, now_);
  }

  // The next look, a whole period after the last.
  std::vector<std::string> Look() {
    // Lands exactly on the due time, which counts as due: LookAgain turns away only a time before
    // nextLook_.
    now_ += LostWatches::kLookEvery;
    return lost_.LookAgain(*notifier_, now_);
  }

  TempDir tmp_;
  // Declared after tmp_, since its initializer uses it.
  const std::string dir_ = tmp_ / "json";
  LogCapture log_;
  std::unique_ptr<Notifier> notifier_;
  LostWatches lost_;
  LostWatches::Clock::time_point now_ = LostWatches::Clock::now();
};

TEST_F(LostWatchesTest, ALostDirectoryIsRecordedAtOnceAndLookedForOnlyWhileLost) {
  EXPECT_THAT(log_.Records("Watcher: directory lost, files written there are not seen until it "
                           "is back"),
              ElementsAre("level=ERROR msg=\"Watcher: directory lost, files written there are not "
                          "seen until it is back\" dir=" +
                          dir_ + " reason=deleted"));
  EXPECT_EQ(lost_.MsUntilLook(now_), 1000);
  // One millisecond early: nothing is looked for, and the due time stays where it was.
  EXPECT_THAT(lost_.LookAgain(*notifier_, now_ + 999ms), IsEmpty());
  // The path is still missing (ENOENT), which is not recorded but does move the next look on by a
  // period.
  EXPECT_THAT(Look(), IsEmpty());
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  // The last look was at now_, so the next is due at now_ + 1000 ms, and 400 ms later 600 are
  // left.
  EXPECT_EQ(lost_.MsUntilLook(now_ + 400ms), 600);
  EXPECT_THAT(Look(), ElementsAre(dir_));
  EXPECT_EQ(notifier_->WatchCount(), 1u);
  EXPECT_TRUE(lost_.Empty());
  EXPECT_EQ(lost_.MsUntilLook(now_), -1);
  EXPECT_THAT(log_.Records("Watcher: watching directory again"),
              ElementsAre("level=INFO msg=\"Watcher: watching directory again\" dir=" + dir_));
}

TEST_F(LostWatchesTest, ALinkInItsPlaceIsRefusedOnceUntilADirectoryIsBack) {
  const std::string elsewhere = tmp_ / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  // The link leads to a real directory, so following it would succeed; only the refusal to follow
  // keeps the watch count at 0.
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir_.c_str()), 0);
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_EQ(notifier_->WatchCount(), 0u);
  // Two looks leave one record because the second fails with the same text. The text begins with
  // "stat" since for a link the error of StatNoFollow is recorded, not that of the failed add.
  EXPECT_THAT(log_.Records("Watcher: refusing directory replaced by a symbolic link"),
              ElementsAre("level=ERROR msg=\"Watcher: refusing directory replaced by a symbolic "
                          "link\" dir=" +
                          dir_ + " error=\"stat " + dir_ + ": is a symbolic link, not followed\""));
  ASSERT_EQ(::unlink(dir_.c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  EXPECT_THAT(Look(), ElementsAre(dir_));
}

TEST_F(LostWatchesTest, AFileInItsPlaceIsRecordedOnceAndLookedPast) {
  testing::WriteFile(dir_, "");
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_THAT(Look(), IsEmpty());
  // A file is no link, so here the record carries the error of the add itself.
  EXPECT_THAT(log_.Records("Watcher: cannot watch directory again"),
              ElementsAre("level=ERROR msg=\"Watcher: cannot watch directory again\" dir=" + dir_ +
                          " error=\"inotify_add_watch " + dir_ + ": not a directory\""));
  EXPECT_FALSE(lost_.Empty());
}

TEST(EntriesOf, ListsEveryEntryButNotThroughALink) {
  TempDir tmp;
  testing::WriteFile(tmp / "a.json", "");
  ASSERT_EQ(::mkdir((tmp / "sub").c_str(), 0755), 0);
  Result<std::vector<std::string>> entries = EntriesOf(tmp.path());
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  // readdir promises no order, so the paths are sorted before they are compared.
  std::sort(entries->begin(), entries->end());
  EXPECT_THAT(*entries, ElementsAre(tmp / "a.json", tmp / "sub"));
  // The link points at the directory just listed, so the failure can come only from the link.
  ASSERT_EQ(::symlink(tmp.path().c_str(), (tmp / "link").c_str()), 0);
  Result<std::vector<std::string>> through = EntriesOf(tmp / "link");
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error().text(),
            "open " + (tmp / "link") + ": is a symbolic link, not followed");
}

}  // namespace
}  // namespace tavel
