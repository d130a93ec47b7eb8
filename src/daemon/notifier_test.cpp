#include "daemon/notifier.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tavel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Empty data still creates the file, and the zero-byte write passes the check, so on a new file
// only a create is expected. A failed assertion leaves this helper, not the calling test.
void WriteFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// A watched directory `dir_` plus a second watched directory that only
// carries sentinel files: events of one inotify instance arrive in order, so
// everything before the sentinel's event is what the step under test caused.
class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavel-notifier-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    dir_ = root_ + "/watched";
    aux_ = root_ + "/sentinels";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(aux_.c_str(), 0755), 0);
    Watch(/*closes=*/false);
  }
  // A new notifier on both directories.
  void Watch(bool closes) {
    notifier_.reset();
    auto n = Notifier::Create(closes);
    ASSERT_TRUE(n.ok()) << n.error().text();
    notifier_ = std::move(n).value();
    ASSERT_TRUE(notifier_->Add(dir_).ok());
    ASSERT_TRUE(notifier_->Add(aux_).ok());
  }
  void TearDown() override {
    notifier_.reset();
    std::system(("rm -rf " + root_).c_str());
  }

  std::string In(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Waits (generously) for the next message; fails the test on a timeout.
  std::optional<NotifierMessage> NextWithin(int ms = 20000) {
    // Messages already held are taken before polling. A poll cut short by a signal returns -1 and
    // simply loops; the limit applies to each poll, not to the whole call.
    for (;;) {
      if (auto m = notifier_->TryNext()) return m;
      pollfd p{notifier_->ReadyFd(), POLLIN, 0};
      if (::poll(&p, 1, ms) == 0) {
        ADD_FAILURE() << "no notifier message within " << ms << " ms";
        return std::nullopt;
      }
    }
  }

  // Every event the previous steps caused, in order; errors fail the test.
  std::vector<NotifierEvent> Events() {
    // A new name for each call makes the write a creation; reusing one would give no create event
    // to stop at.
    const std::string sentinel = aux_ + "/s" + std::to_string(++sentinels_);
    WriteFile(sentinel, "");
    std::vector<NotifierEvent> out;
    while (auto m = NextWithin()) {
      if (auto* err = std::get_if<Error>(&*m)) {
        ADD_FAILURE() << err->text();
        continue;
      }
      // After the end no sentinel can arrive, so waiting on would only run into the timeout.
      if (std::holds_alternative<NotifierEnded>(*m)) break;
      auto& ev = std::get<NotifierEvent>(*m);
      // Leftovers from the sentinel directory, such as its own removal, are dropped here and never
      // reach a test's expectations.
      if (ev.path.starts_with(aux_)) {
        if (ev.path == sentinel && ev.Has(kOpCreate)) break;
        continue;
      }
      out.push_back(std::move(ev));
    }
    return out;
  }

  std::string root_, dir_, aux_;
  int sentinels_ = 0;
  std::unique_ptr<Notifier> notifier_;
};

TEST_F(NotifierTest, ReportsEntryOperationsWithDirectoryAndName) {
  const std::string outside = root_ + "/outside.json";
  // The cases run in order on one file: a.json becomes b.json, leaves the directory, returns as
  // c.json and is removed. Reordering them breaks the later ones. An empty `want` states that
  // watches do not reach into subdirectories.
  struct Case {
    const char* what;
    std::function<void()> step;
    std::vector<NotifierEvent> want;
  } cases[] = {
      {"create", [&] { WriteFile(In("a.json"), ""); }, {{In("a.json"), kOpCreate}}},
      {"write", [&] { WriteFile(In("a.json"), "x"); }, {{In("a.json"), kOpWrite}}},
      {"chmod", [&] { ::chmod(In("a.json").c_str(), 0600); }, {{In("a.json"), kOpChmod}}},
      {"rename within",
       [&] { std::rename(In("a.json").c_str(), In("b.json").c_str()); },
       {{In("a.json"), kOpRename}, {In("b.json"), kOpCreate}}},
      {"move away",
       [&] { std::rename(In("b.json").c_str(), outside.c_str()); },
       {{In("b.json"), kOpRename}}},
      {"move in",
       [&] { std::rename(outside.c_str(), In("c.json").c_str()); },
       {{In("c.json"), kOpCreate}}},
      {"remove", [&] { ::unlink(In("c.json").c_str()); }, {{In("c.json"), kOpRemove}}},
      {"subdirectory", [&] { ::mkdir(In("sub").c_str(), 0755); }, {{In("sub"), kOpCreate}}},
      {"entry inside a subdirectory", [&] { WriteFile(In("sub/deep.json"), "{}"); }, {}},
      {"directory attributes", [&] { ::chmod(dir_.c_str(), 0700); }, {{dir_, kOpChmod}}},
  };
  for (const auto& c : cases) {
    c.step();
    EXPECT_THAT(Events(), ElementsAreArray(c.want)) << c.what;
  }
}

TEST_F(NotifierTest, ReportingClosesAddsAWritersCloseAndAMoveIn) {
  Watch(/*closes=*/true);
  const std::string outside = root_ + "/outside.json";
  struct Case {
    const char* what;
    std::function<void()> step;
    std::vector<NotifierEvent> want;
  } cases[] = {
      {"create",
       [&] { WriteFile(In("a.json"), ""); },
       {{In("a.json"), kOpCreate}, {In("a.json"), kOpClose}}},
      {"write",
       [&] { WriteFile(In("a.json"), "x"); },
       {{In("a.json"), kOpWrite}, {In("a.json"), kOpClose}}},
      {"read", [&] { ::close(::open(In("a.json").c_str(), O_RDONLY | O_CLOEXEC)); }, {}},
      {"rename within",
       [&] { std::rename(In("a.json").c_str(), In("b.json").c_str()); },
       {{In("a.json"), kOpRename}, {In("b.json"), kOpCreate | kOpMovedIn}}},
      {"move in",
       [&] {
         WriteFile(outside, "{}");
         std::rename(outside.c_str(), In("c.json").c_str());
       },
       {{In("c.json"), kOpCreate | kOpMovedIn}}},
  };
  for (const auto& c : cases) {
    c.step();
    EXPECT_THAT(Events(), ElementsAreArray(c.want)) << c.what;
  }
}

TEST_F(NotifierTest, RemovedDirectoryReportsItselfAndLosesItsWatch) {
  WriteFile(In("a.json"), "{}");
  // One create and one write; draining them here keeps them out of the next comparison.
  EXPECT_EQ(Events().size(), 2u);
  std::system(("rm -rf " + dir_).c_str());
  EXPECT_THAT(Events(),
              ElementsAre(NotifierEvent{In("a.json"), kOpRemove}, NotifierEvent{dir_, kOpRemove}));
  EXPECT_EQ(notifier_->WatchCount(), 1u);
  // A directory made again under the same path is a new one to the kernel, and the notifier must
  // not pick it up by itself.
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  WriteFile(In("again.json"), "{}");
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(NotifierTest, MovedDirectoryReportsItselfAndLosesItsWatch) {
  const std::string moved = root_ + "/moved";
  ASSERT_EQ(std::rename(dir_.c_str(), moved.c_str()), 0);
  EXPECT_THAT(Events(), ElementsAre(NotifierEvent{dir_, kOpRename}));
  EXPECT_EQ(notifier_->WatchCount(), 1u);
  // The directory still exists under its new name, so silence here shows that the watch was
  // dropped, not merely that its target vanished.
  WriteFile(moved + "/late.json", "{}");
  EXPECT_THAT(Events(), IsEmpty());
}

TEST_F(NotifierTest, EndedWatchesAreTakenOnceWithTheirCause) {
  const std::string moved = root_ + "/moved";
  ASSERT_EQ(std::rename(aux_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::rmdir(dir_.c_str()), 0);
  // The sentinel directory has been moved, so the queue is drained until TryNext has nothing left.
  // Losses are then expected in the order they happened: the move, then the deletion.
  while (notifier_->TryNext()) {
  }
  ASSERT_EQ(notifier_->WatchCount(), 0u);
  const std::vector<NotifierLostWatch> lost = notifier_->TakeLost();
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].dir + " " + lost[0].reason, aux_ + " moved away");
  EXPECT_EQ(lost[1].dir + " " + lost[1].reason, dir_ + " deleted");
  EXPECT_THAT(notifier_->TakeLost(), IsEmpty());
}

TEST_F(NotifierTest, AddNoFollowTakesADirectoryButNoLinkToOne) {
  const std::string link = root_ + "/link";
  ASSERT_EQ(::symlink(dir_.c_str(), link.c_str()), 0);
  WriteFile(root_ + "/file", "");
  for (const std::string& path : {link, root_ + "/file"}) {
    const Status s = notifier_->AddNoFollow(path);
    ASSERT_FALSE(s.ok()) << path;
    EXPECT_EQ(s.error().text(), "inotify_add_watch " + path + ": not a directory");
  }
  // Removing the directory ends its first watch, so only AddNoFollow can make the new one report.
  // Events() then depends on it: without that watch the sentinel would never be seen.
  ASSERT_EQ(::rmdir(aux_.c_str()), 0);
  ASSERT_EQ(::mkdir(aux_.c_str(), 0755), 0);
  ASSERT_TRUE(notifier_->AddNoFollow(aux_).ok());
  WriteFile(In("a.json"), "");
  EXPECT_THAT(Events(), ElementsAre(NotifierEvent{In("a.json"), kOpCreate}));
}

TEST_F(NotifierTest, AddFailsWithTheSystemCause) {
  const Status s = notifier_->Add(root_ + "/missing");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "inotify_add_watch " + root_ + "/missing: no such file or directory");
}

TEST_F(NotifierTest, CloseEndsTheStreamsAndWakesAWaitingConsumer) {
  // Close may run before or after Next starts to wait; either order must give the end.
  std::thread closer([&] { notifier_->Close(); });
  EXPECT_TRUE(std::holds_alternative<NotifierEnded>(notifier_->Next()));
  closer.join();
  // The end is lasting: the descriptor stays readable and TryNext reports the end again, so a
  // polling loop cannot miss it.
  pollfd p{notifier_->ReadyFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_TRUE(std::holds_alternative<NotifierEnded>(*notifier_->TryNext()));
  notifier_->Close();
  EXPECT_FALSE(notifier_->Add(aux_).ok());
}

// As the daemon's event loop does, the consumer takes messages while the
// files are being written: the kernel's queue (16,384 records by default)
// never fills, and nothing is lost.
TEST_F(NotifierTest, BurstOfTenThousandFilesLosesNothing) {
  // Each file gives a create and a write, about 20,000 events, which is more than the default
  // queue holds if nobody reads.
  constexpr int kFiles = 10000;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (int i = 0; i < kFiles; ++i) WriteFile(In("f" + std::to_string(i) + ".json"), "{\"a\":1}");
    written = true;
  });
  std::vector<NotifierEvent> events;
  while (!written) {
    std::optional<NotifierMessage> m = notifier_->TryNext();
    if (!m) {
      // The short timeout lets the loop look at `written` again even when no event comes.
      pollfd p{notifier_->ReadyFd(), POLLIN, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    if (auto* err = std::get_if<Error>(&*m)) ADD_FAILURE() << err->text();
    if (auto* ev = std::get_if<NotifierEvent>(&*m)) events.push_back(std::move(*ev));
  }
  writer.join();
  // The writer has been joined, so this sentinel follows every file and the call returns whatever
  // the loop left unread.
  for (NotifierEvent& ev : Events()) events.push_back(std::move(ev));
  std::vector<bool> created(kFiles);
  int distinct = 0;
  for (const NotifierEvent& ev : events) {
    if (!ev.Has(kOpCreate)) continue;
    // For ".../f42.json" the rest is "42.json", and stoi stops at the dot, giving 42. Marking
    // indexes keeps a repeated create from hiding a lost file.
    const int i = std::stoi(ev.path.substr(In("f").size()));
    if (!created[i]) ++distinct;
    created[i] = true;
  }
  EXPECT_EQ(distinct, kFiles);
}

}  // namespace
}  // namespace tavel
