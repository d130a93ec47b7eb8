#include "daemon/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include "config/config_file.h"
#include "daemon/daemon_testutil.h"
#include "daemon/figures.h"
#include "daemon/instance_lock.h"
#include "daemon/state_store.h"
#include "support/cancellation.h"
#include "support/system_paths.h"
#include "support/wait_group.h"

namespace tavel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::TempDir;

TEST(ExtensionFilter, PassesTheExpectedExtensionAndRecordsTheRest) {
  LogCapture log(/*debug=*/true);
  std::vector<std::string> passed;
  Debouncer::Handler filter =
      extensionFilter(".json", [&](const std::string& p) { passed.push_back(p); });
  // Only the last extension counts, compared without case: B.JSON passes, while c.json.tmp is
  // judged as .tmp and /in/e has no extension at all. The last three are each recorded.
  for (const char* p : {"/in/a.json", "/in/B.JSON", "/in/c.json.tmp", "/in/d.pdf", "/in/e"}) {
    filter(p);
  }
  EXPECT_THAT(passed, ElementsAre("/in/a.json", "/in/B.JSON"));
  EXPECT_THAT(log.Records("Watcher: ignoring file with unexpected extension"),
              ElementsAre("level=DEBUG msg=\"Watcher: ignoring file with unexpected extension\" "
                          "file=/in/c.json.tmp expected_ext=.json",
                          "level=DEBUG msg=\"Watcher: ignoring file with unexpected extension\" "
                          "file=/in/d.pdf expected_ext=.json",
                          "level=DEBUG msg=\"Watcher: ignoring file with unexpected extension\" "
                          "file=/in/e expected_ext=.json"));
}

// The dangling link shows that the link itself is examined. If it were followed, its absent target
// would look like vanished.json, which was never created and is let through without a record.
TEST(AdmitWatchedFile, RefusesSymbolicLinksOnly) {
  LogCapture log;
  TempDir dir;
  testing::WriteFile(dir / "secret", "x");
  testing::WriteFile(dir / "plain.json", "{}");
  ASSERT_EQ(::symlink((dir / "secret").c_str(), (dir / "link.json").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (dir / "dangling.json").c_str()), 0);
  EXPECT_TRUE(admitWatchedFile(dir / "plain.json"));
  EXPECT_TRUE(admitWatchedFile(dir / "vanished.json"));
  EXPECT_FALSE(admitWatchedFile(dir / "link.json"));
  EXPECT_FALSE(admitWatchedFile(dir / "dangling.json"));
  const auto refused = log.Records("Watcher: refusing file reached through a symbolic link");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0],
            "level=ERROR msg=\"Watcher: refusing file reached through a symbolic link\" file=" +
                (dir / "link.json") + " error=\"stat " + (dir / "link.json") +
                ": is a symbolic link, not followed\"");
}

class StartupTest : public ::testing::Test {
 protected:
  // saved_ is copied in the initialiser list, before the body overwrites config_file, so the
  // destructor restores the untouched paths for later tests. dir_ is declared first and therefore
  // already exists here.
  StartupTest() : saved_(systemPaths()) { systemPaths().config_file = dir_ / "config.json"; }
  ~StartupTest() override { systemPaths() = saved_; }

  // The handler does nothing because these tests look only at paths, registration and records. The
  // debouncers use the fixture's pool, which outlives the vectors local to a test.
  std::vector<dirWatch> Watches(std::vector<std::string> dirs) {
    std::vector<dirWatch> out;
    for (const std::string& d : dirs) {
      out.push_back(newDirWatch(pool_->executor(), d, ".json", [](const std::string&) {}));
    }
    return out;
  }

  TempDir dir_;
  LogCapture log_;
  SystemPaths saved_;
  std::unique_ptr<WorkerPool> pool_ = testing::StartPool(1);
};

// The first call finds no file and fails at loading. The second reads a file whose first field is
// empty, where the valid case below has "k", and so gets as far as validation. Each failure leaves
// exactly one record.
TEST_F(StartupTest, ConfigurationThatCannotLoadOrIsInvalidIsRecorded) {
  EXPECT_FALSE(loadValidatedConfig().has_value());
  testing::WriteFile(systemPaths().config_file,
                     FormatConfigFile({"", "http://127.0.0.1:9", "", dir_ / "json", ""}));
  EXPECT_FALSE(loadValidatedConfig().has_value());
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("level=ERROR msg=\"Failed to load config. Please run "
                                  "'tavel-connect config'.\" error="));
  EXPECT_THAT(lines[1], HasSubstr("level=ERROR msg=\"Invalid config. Please run "
                                  "'tavel-connect validate'.\" error=\"invalid configuration: "));
}

TEST_F(StartupTest, ASecondDaemonIsLockedOutAndALockThatCannotBeTakenOnlyWarns) {
  const std::string lock = dir_ / "tavel-connect.lock";
  systemPaths().instance_lock = lock;
  std::optional<InstanceLock> first = LockOutOtherDaemons();
  ASSERT_TRUE(first.has_value() && first->held.has_value());
  EXPECT_FALSE(LockOutOtherDaemons().has_value());
  first.reset();  // its holder ended
  EXPECT_TRUE(LockOutOtherDaemons()->held.has_value());
  systemPaths().instance_lock = dir_ / "missing/tavel-connect.lock";
  std::optional<InstanceLock> without = LockOutOtherDaemons();
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->held.has_value());
  EXPECT_THAT(log_.Lines(), ::testing::SizeIs(2));
  EXPECT_THAT(log_.Records("Another tavel-connect daemon is running on this machine, not starting"),
              ElementsAre("level=ERROR msg=\"Another tavel-connect daemon is running on this "
                          "machine, not starting\" path=" +
                          lock));
  EXPECT_THAT(log_.Records("Cannot lock out a second daemon, starting without the lock"),
              ElementsAre(HasSubstr("error=\"open " + dir_.path() +
                                    "/missing/tavel-connect.lock: no such file or directory\"")));
}

TEST_F(StartupTest, ValidConfigurationComesBackNormalised) {
  testing::WriteFile(systemPaths().config_file,
                     FormatConfigFile({"k", "HTTP://127.0.0.1:9/x/", "", dir_ / "json", ""}));
  std::optional<Config> cfg = loadValidatedConfig();
  ASSERT_TRUE(cfg.has_value());
  // The scheme is lower-cased and the path /x/ is dropped, while host and port stay as written.
  EXPECT_EQ(cfg->ApiUrl, "http://127.0.0.1:9");
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(StartupTest, WatchPathsAreCleanedAndListedInOrder) {
  ASSERT_EQ(::mkdir((dir_ / "pdf").c_str(), 0755), 0);
  std::vector<dirWatch> watches = Watches({dir_.path() + "//", dir_ / "pdf/"});
  EXPECT_EQ(watches[0].cleanPath, dir_.path());
  EXPECT_EQ(watches[1].cleanPath, dir_ / "pdf");
  EXPECT_NE(mustRegisterWatcher(watches), nullptr);
  logWatchedDirs(watches);
  watches.pop_back();
  logWatchedDirs(watches);
  EXPECT_THAT(log_.Records("File watcher started"),
              ElementsAre("level=INFO msg=\"File watcher started\" dir=" + dir_.path() +
                              " dir=" + (dir_ / "pdf"),
                          "level=INFO msg=\"File watcher started\" dir=" + dir_.path()));
}

TEST_F(StartupTest, DirectoryThatCannotBeWatchedIsRecordedEvenAfterAnother) {
  std::vector<dirWatch> watches = Watches({dir_.path(), dir_ / "missing"});
  // Registration is all or nothing: the first directory can be watched, yet the missing second one
  // makes the whole result null.
  EXPECT_EQ(mustRegisterWatcher(watches), nullptr);
  EXPECT_THAT(log_.Records("Failed to watch directory"),
              ElementsAre("level=ERROR msg=\"Failed to watch directory\" path=" +
                          (dir_ / "missing") + " error=\"inotify_add_watch " + (dir_ / "missing") +
                          ": no such file or directory\""));
}

TEST_F(StartupTest, AFileWrittenOnceTheWatchesBeganIsNotNamedAsMissed) {
  const std::string json = dir_ / "json";
  ASSERT_EQ(::mkdir(json.c_str(), 0755), 0);
  ASSERT_TRUE(StateStore::Open(dir_.path()).ok());  // the earlier run
  Result<std::unique_ptr<StateStore>> state = StateStore::Open(dir_.path());
  ASSERT_TRUE(state.ok());
  ASSERT_FALSE((*state)->Fresh());
  testing::WriteFile(json + "/stopped.json", "{\"a\":1}");
  std::vector<dirWatch> watches = Watches({json});
  std::unique_ptr<Notifier> watcher = mustRegisterWatcher(watches);
  ASSERT_NE(watcher, nullptr);
  testing::WriteFile(json + "/starting.json", "{\"a\":2}");
  HashCache cache;
  Figures figures(pool_->executor(), "");
  resumeAndNameMissed(**state, *watcher, watches, cache, /*sendMissed=*/false, figures);
  EXPECT_THAT(log_.Records("File arrived while the daemon was stopped, not sent"),
              ElementsAre("level=WARN msg=\"File arrived while the daemon was stopped, not sent\" "
                          "file=" +
                          json + "/stopped.json"));
  EXPECT_EQ(figures.Snapshot().missedFiles, std::vector<std::string>{json + "/stopped.json"});
  // Its own quiet period sends it.
  EXPECT_EQ(watches[0].debouncer->Pending(), 1u);
}

// The event loop with real inotify, debouncers with a short quiet period
// and a handler that records instead of uploading.
class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_delay_ = DebounceDuration;
    // Must come before the watches are built below, since each one reads the quiet period at that
    // moment.
    DebounceDuration = 200ms;
    ASSERT_EQ(::mkdir((dir_ / "json").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir_ / "pdf").c_str(), 0755), 0);
    for (const char* d : {"json", "pdf"}) {
      watches_.push_back(newDirWatch(pool_->executor(), dir_ / d, std::string(".") + d,
                                     [this](const std::string& path) {
                                       // Runs on pool threads, and the pool has two, so the set is
                                       // guarded by mu_. Content the cache does not count as
                                       // changed is dropped before it reaches the set.
                                       if (!cache_.Changed(path)) return;
                                       std::lock_guard lock(mu_);
                                       handled_.insert(path);
                                     }));
    }
    // The directories are registered before SetUp returns, so a file written by a test's first
    // line raises an event even if the loop thread has not started reading yet.
    watcher_ = mustRegisterWatcher(watches_);
    ASSERT_NE(watcher_, nullptr);
    loop_ = std::thread([this] {
      runEventLoop(
          ctx_, [this] { stop_calls_++; }, *watcher_, watches_, wg_, cache_);
    });
  }
  // The loop uses the fixture's members by reference, so it has to be joined before they are
  // destroyed. The join is unconditional: a test that joins the loop itself must leave another
  // joinable thread in loop_.
  void TearDown() override {
    if (!ctx_.Cancelled()) ctx_.Cancel("test over");
    loop_.join();
    DebounceDuration = saved_delay_;
  }
  // The paths the handler accepted as changed.
  std::set<std::string> Handled() {
    std::lock_guard lock(mu_);
    return handled_;
  }
  // Counts distinct paths since the start of the test, not new ones since the last call.
  bool HandledReach(std::size_t n) {
    return Eventually([&] { return Handled().size() >= n; });
  }

  std::chrono::milliseconds saved_delay_;
  TempDir dir_;
  LogCapture log_;
  // Declared before watches_, so the debouncers are destroyed before the pool whose executor they
  // were given.
  std::unique_ptr<WorkerPool> pool_ = testing::StartPool(2);
  CancellationContext ctx_;
  WaitGroup wg_;
  HashCache cache_;
  std::mutex mu_;
  std::set<std::string> handled_;
  // Incremented on the loop thread and polled from the test thread, hence atomic.
  std::atomic<int> stop_calls_{0};
  std::vector<dirWatch> watches_;
  std::unique_ptr<Notifier> watcher_;
  std::thread loop_;
};

TEST_F(EventLoopTest, EventsReachTheDebouncerOfTheirDirectory) {
  testing::WriteFile(dir_ / "json/a.json", "{}");
  testing::WriteFile(dir_ / "pdf/b.pdf", "%PDF");
  // Right directory, wrong extension: the pdf watch must filter it out, so only two of the three
  // files are handled.
  testing::WriteFile(dir_ / "pdf/c.json", "{}");
  ASSERT_TRUE(HandledReach(2));
  EXPECT_THAT(Handled(), ::testing::UnorderedElementsAre(dir_ / "json/a.json", dir_ / "pdf/b.pdf"));
}

TEST_F(EventLoopTest, RemoveEventClearsTheDigest) {
  testing::WriteFile(dir_ / "json/a.json", "{}");
  ASSERT_TRUE(HandledReach(1));
  // The digest has to be seen present before the unlink; otherwise the last wait could succeed
  // without the remove event having cleared anything.
  ASSERT_TRUE(Eventually([&] { return cache_.Recorded(dir_ / "json/a.json").has_value(); }));
  ASSERT_EQ(::unlink((dir_ / "json/a.json").c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return !cache_.Recorded(dir_ / "json/a.json").has_value(); }));
}

TEST_F(EventLoopTest, ADirectoryRemovedAndMadeAgainIsWatchedAgain) {
  ASSERT_EQ(::rmdir((dir_ / "json").c_str()), 0);
  // Waits until the old watch is gone and only the pdf one is left, so that the new directory is
  // not created while the loop still counts the old one.
  ASSERT_TRUE(Eventually([&] { return watcher_->WatchCount() == 1; }));
  ASSERT_EQ(::mkdir((dir_ / "json").c_str(), 0755), 0);
  // Written before the loop looks again: found in the directory then.
  testing::WriteFile(dir_ / "json/early.json", "{}");
  ASSERT_TRUE(HandledReach(1));
  ASSERT_EQ(log_.Records("Watcher: watching directory again").size(), 1u);
  // Written after the new watch is recorded, so this file tests ordinary events on it, whereas
  // early.json tested the search of the directory.
  testing::WriteFile(dir_ / "json/later.json", "{}");
  ASSERT_TRUE(HandledReach(2));
  EXPECT_THAT(Handled(),
              ::testing::UnorderedElementsAre(dir_ / "json/early.json", dir_ / "json/later.json"));
}

TEST_F(EventLoopTest, CancellationRunsTheShutdownSequence) {
  // Holds the shutdown open between stop and its final record, so the state in between can be
  // checked.
  wg_.Add(1);  // an upload still running
  ctx_.CancelForSignal(SIGTERM);
  ASSERT_TRUE(Eventually([&] { return stop_calls_ == 1; }));
  EXPECT_EQ(log_.Records("All uploads finished. Exiting."), std::vector<std::string>{});
  EXPECT_EQ(watches_[0].debouncer->Pending(), 0u);
  // Written after stop was called, so no handler may see it; the empty set at the end checks this.
  testing::WriteFile(dir_ / "json/late.json", "{}");
  wg_.Done();
  loop_.join();
  // Gives TearDown something to join, as joining the finished thread a second time would throw.
  loop_ = std::thread([] {});
  EXPECT_THAT(log_.Lines(),
              ElementsAre(HasSubstr("level=INFO msg=\"Shutdown signal received. Gracefully "
                                    "shutting down...\""),
                          HasSubstr("level=INFO msg=\"All uploads finished. Exiting.\"")));
  EXPECT_THAT(Handled(), IsEmpty());
}

TEST_F(EventLoopTest, EndOfTheStreamsEndsTheLoopWithoutShutdown) {
  watcher_->Close();
  // Returning from this join is itself part of the test: the context is not cancelled, so only the
  // closed streams can have ended the loop.
  loop_.join();
  loop_ = std::thread([] {});
  EXPECT_EQ(stop_calls_, 0);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

}  // namespace
}  // namespace tavel
