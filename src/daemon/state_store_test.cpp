#include "daemon/state_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "daemon/daemon_testutil.h"
#include "daemon/hash_cache.h"
#include "daemon/start_check.h"

namespace tavel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::SizeIs;
using testing::TempDir;

// A store in a fresh state directory, reopened as the next run would.
class StateStoreTest : public ::testing::Test {
 protected:
  // A failed open is reported but does not stop the test, and comes back as null; tests that try
  // several files therefore assert on the pointer before using it.
  std::unique_ptr<StateStore> Open() {
    Result<std::unique_ptr<StateStore>> store = StateStore::Open(dir_.path());
    EXPECT_TRUE(store.ok()) << store.error().text();
    return store.ok() ? std::move(store).value() : nullptr;
  }
  // Closes `store` and opens the file again.
  std::unique_ptr<StateStore> Reopen(std::unique_ptr<StateStore>& store) {
    // The old store must go first: its destructor writes the queued marks, and an open before that
    // could read a file still lacking them.
    store.reset();
    return Open();
  }
  std::string File() const { return dir_ / "state.db"; }
  void Scribble(std::string_view bytes) { testing::WriteFile(File(), bytes); }

  TempDir dir_;
  LogCapture log_;
};

TEST_F(StateStoreTest, FirstOpenIsFreshAndEmpty) {
  std::unique_ptr<StateStore> store = Open();
  EXPECT_TRUE(store->Fresh());
  EXPECT_THAT(store->Entries(), IsEmpty());
  EXPECT_GT(store->CreatedNs(), 0);
}

TEST_F(StateStoreTest, OwedUntilFinishedAcrossRuns) {
  std::unique_ptr<StateStore> store = Open();
  store->Owe("/in/a.json", "d1", FileStamp{1, 2, 3, 4});
  store->Owe("/in/b.json", "d2", FileStamp{});
  store->Finish("/in/b.json");
  // Read before the reopen, which destroys this store; the same value afterwards shows that the
  // time comes from the file and is not taken anew at each open.
  const std::int64_t created = store->CreatedNs();
  store = Reopen(store);
  EXPECT_FALSE(store->Fresh());
  EXPECT_EQ(store->CreatedNs(), created);
  ASSERT_THAT(store->Entries(), SizeIs(2));
  for (const StateEntry& e : store->Entries()) {
    // Holds for both entries in whatever order they are read: a.json must be owed, and b.json must
    // still be listed but no longer owed.
    EXPECT_EQ(e.owed, e.path == "/in/a.json") << e.path;
    if (e.path == "/in/a.json") {
      EXPECT_EQ(e.stamp, (FileStamp{1, 2, 3, 4}));
    }
  }
}

// What `health` shows of a stopped daemon: the files its next start sends.
TEST_F(StateStoreTest, CountOwedReadsAClosedStoreAndNoStoreIsNone) {
  EXPECT_EQ(CountOwed(dir_.path()).value(), 0u);
  std::unique_ptr<StateStore> store = Open();
  store->Owe("/in/a.json", "d1", FileStamp{});
  store->OweUnread("/in/b.json");
  store->Owe("/in/c.json", "d3", FileStamp{});
  store->Finish("/in/c.json");
  store->Close();
  store.reset();
  EXPECT_EQ(CountOwed(dir_.path()).value(), 2u);
}

TEST_F(StateStoreTest, PathWithTwoJobsStaysOwedUntilTheLastEnds) {
  std::unique_ptr<StateStore> store = Open();
  store->Owe("/in/a.json", "d1", FileStamp{});
  store->Owe("/in/a.json", "d2", FileStamp{});
  // Two jobs are in hand and one ends, so one is left and the mark must stay; the digest is that
  // of the later Owe.
  store->Finish("/in/a.json");
  store = Reopen(store);
  ASSERT_THAT(store->Entries(), SizeIs(1));
  EXPECT_TRUE(store->Entries()[0].owed);
  EXPECT_EQ(store->Entries()[0].digest, "d2");
}

TEST_F(StateStoreTest, UnreadOweKeepsTheKnownDigestAndForgetDrops) {
  std::unique_ptr<StateStore> store = Open();
  store->Record("/in/a.json", "d1", FileStamp{});
  // This mark carries no digest, so the d1 recorded before has to survive it; overwriting it with
  // an empty one would lose the known content.
  store->OweUnread("/in/a.json");
  store->Owe("/in/gone.json", "d2", FileStamp{});
  store->Forget("/in/gone.json");
  store->Compact();
  store = Reopen(store);
  ASSERT_THAT(store->Entries(), SizeIs(1));
  EXPECT_EQ(store->Entries()[0].digest, "d1");
  EXPECT_TRUE(store->Entries()[0].owed);
}

TEST_F(StateStoreTest, WaitDurableReturnsOnceTheMarkIsWritten) {
  std::unique_ptr<StateStore> store = Open();
  // The ticket from Owe goes straight into the wait, which blocks until the batch holding that
  // mark has been dealt with; a missed wake-up would show as a hang here.
  store->WaitDurable(store->Owe("/in/a.json", "d", FileStamp{}));
  store.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
  sqlite3_close(db);
}

// Jobs wait for their marks as coroutines: one thread runs every waiting
// job, and each resumes once its mark is on disk.
TEST_F(StateStoreTest, JobsWaitForTheirMarksWithoutHoldingAThread) {
  std::unique_ptr<StateStore> store = Open();
  boost::asio::io_context io;
  int resumed = 0;
  for (const char* path : {"/in/a.json", "/in/b.json", "/in/c.json"}) {
    const std::uint64_t ticket = store->Owe(path, "d", FileStamp{});
    boost::asio::co_spawn(io, store->Durable(ticket), [&](std::exception_ptr) { ++resumed; });
  }
  io.run();
  EXPECT_EQ(resumed, 3);
  store = Reopen(store);
  EXPECT_THAT(store->Entries(), SizeIs(3));
}

// Another program holding the file's write lock costs a job a moment, not
// the length of the lock: the marks are kept, one WARN names the episode,
// and once the lock is gone they are written and an INFO says so.
TEST_F(StateStoreTest, ALockedFileKeepsTheMarksAndWritesThemOnceItIsFree) {
  std::unique_ptr<StateStore> store = Open();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(File().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  store->WaitDurable(store->Owe("/in/a.json", "d1", FileStamp{}));
  store->WaitDurable(store->Owe("/in/b.json", "d2", FileStamp{}));
  EXPECT_THAT(log_.Records("State not written"),
              ElementsAre(::testing::HasSubstr("database is locked")));
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(testing::Eventually([&] { return !log_.Records("State written again").empty(); }));
  store->Finish("/in/b.json");
  store = Reopen(store);
  ASSERT_THAT(store->Entries(), SizeIs(2));
  for (const StateEntry& e : store->Entries()) EXPECT_EQ(e.owed, e.path == "/in/a.json") << e.path;
  EXPECT_THAT(log_.Records("State not written"), SizeIs(1));
}

// Whatever the bytes, the file is set aside with a WARN and a fresh one used.
TEST_F(StateStoreTest, UnusableFilesAreSetAside) {
  // The first case lacks SQLite's file header. The second begins with the right 16 bytes, the
  // explicit length keeping the closing NUL, and continues with 4000 bytes of filler, so it gets
  // past a check of the magic string alone.
  const std::string cases[] = {
      "not a database at all",
      std::string("SQLite format 3\0", 16) + std::string(4000, '\x7f'),
  };
  for (const std::string& bytes : cases) {
    Scribble(bytes);
    std::unique_ptr<StateStore> store = Open();
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->Fresh());
  }
  // The capture spans both rounds, so two records mean one for each file.
  EXPECT_THAT(log_.Records("State file unusable, set aside; starting a new one"), SizeIs(2));
}

TEST_F(StateStoreTest, FileOfAnotherVersionIsSetAside) {
  std::unique_ptr<StateStore> store = Open();
  store.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
  // Only the version number changes; the tables stay intact, so the number alone must cause the
  // file to be set aside.
  sqlite3_exec(db, "PRAGMA user_version=7;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  store = Open();
  EXPECT_TRUE(store->Fresh());
  EXPECT_THAT(log_.Records("State file unusable, set aside; starting a new one"), SizeIs(1));
}

// The first layout, as the daemon wrote it before: its entries carry over.
TEST_F(StateStoreTest, FileOfTheFirstLayoutIsKept) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL;"
                         "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                         "CREATE TABLE files(path TEXT PRIMARY KEY, digest TEXT NOT NULL,"
                         " size INTEGER NOT NULL, mtime INTEGER NOT NULL, ctime INTEGER NOT NULL,"
                         " inode INTEGER NOT NULL, owed INTEGER NOT NULL);"
                         "INSERT INTO meta VALUES('created', 42);"
                         "INSERT INTO files VALUES('/in/a.json', 'd1', 1, 2, 3, 4, 1);"
                         "INSERT INTO files VALUES('/in/b.json', 'd2', 5, 6, 7, 8, 0);"
                         "PRAGMA user_version=1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Brought up to date by the first open, read as it is by the second.
  for (int run = 0; run < 2; ++run) {
    std::unique_ptr<StateStore> store = Open();
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->Fresh());
    EXPECT_EQ(store->CreatedNs(), 42);
    ASSERT_THAT(store->Entries(), SizeIs(2));
    for (const StateEntry& e : store->Entries()) {
      EXPECT_EQ(e.owed, e.path == "/in/a.json") << e.path;
      if (e.path == "/in/a.json") {
        // The row's size, mtime, ctime and inode were inserted as 1, 2, 3 and 4, so a column mixed
        // up while carrying the entries over would show here.
        EXPECT_EQ(e.stamp, (FileStamp{1, 2, 3, 4}));
      }
    }
  }
  EXPECT_THAT(log_.Records("State file unusable, set aside; starting a new one"), IsEmpty());
}

// A file of our version that lacks what its layout promises is damaged too,
// not a file the system refused: set aside, and a fresh one used.
TEST_F(StateStoreTest, FileMissingPartOfItsLayoutIsSetAside) {
  const char* damages[] = {"DELETE FROM meta;", "DROP TABLE files;"};
  for (const char* damage : damages) {
    // Leaves a valid, closed file of the current version, so that the damage below is the only
    // thing wrong with it.
    Open().reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, damage, nullptr, nullptr, nullptr), SQLITE_OK) << damage;
    sqlite3_close(db);
    std::unique_ptr<StateStore> store = Open();
    ASSERT_NE(store, nullptr) << damage;
    EXPECT_TRUE(store->Fresh()) << damage;
  }
  EXPECT_THAT(log_.Records("State file unusable, set aside; starting a new one"), SizeIs(2));
}

TEST(StateDir, CreatedWithMode0700) {
  TempDir parent;
  const std::string dir = parent / "state";
  EXPECT_EQ(OpenStateDir(dir), dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(StateDir, UnusableGivesOneWarnNamingIt) {
  LogCapture log;
  TempDir parent;
  // A regular file stands where the directory should be, which fails for root as well, whereas
  // permission bits would not stop root.
  const std::string file = parent / "state";
  testing::WriteFile(file, "x");
  EXPECT_EQ(OpenStateDir(file), std::nullopt);
  EXPECT_THAT(log.Records("State directory unusable, running without state"),
              ElementsAre(::testing::HasSubstr("dir=" + file)));
}

// The check at start, against entries of an earlier run.
class StartCheckTest : public ::testing::Test {
 protected:
  std::string Write(std::string_view name, std::string_view content) {
    testing::WriteFile(dir_ / name, content);
    return dir_ / name;
  }
  // Describes the file as it is at the time of the call, so a test that wants an outdated entry
  // calls this before rewriting the file.
  StateEntry Taken(const std::string& path, bool owed = false) {
    Result<FileStamp> stamp = StampOf(path);
    Result<FileSnapshot> read = snapshotFile(path, 0);
    return StateEntry{path, read.ok() ? read->digest : "", stamp.ok() ? *stamp : FileStamp{}, owed};
  }
  StartAccount Check(const std::vector<StateEntry>& entries, std::int64_t createdNs) {
    return checkAtStart(entries, createdNs, {WatchedDir{dir_.path(), ".json"}});
  }

  TempDir dir_;
};

TEST_F(StartCheckTest, NewNonEmptyFilesAfterTheStateAreMissedOldestFirst) {
  const std::string old = Write("old.json", "{\"a\":1}");
  // The state is dated one nanosecond after old.json's ctime, because a ctime cannot be set at
  // will; old.json thus predates the state and is not missed.
  const std::int64_t created = StampOf(old)->ctimeNs + 1;
  ::usleep(20000);  // past the file system's clock tick
  const std::string first = Write("first.json", "{\"a\":2}");
  ::usleep(20000);
  const std::string second = Write("second.json", "{\"a\":3}");
  // Neither of these may be reported: the first holds only an empty object, though it is two bytes
  // long, and the second lacks the watched suffix.
  Write("empty.json", "{}");
  Write("other.txt", "text");
  EXPECT_THAT(Check({}, created).missed, ElementsAre(first, second));
}

TEST_F(StartCheckTest, ContentTakenOnIsNotMissedAndARestampedOneIsRecorded) {
  const std::string same = Write("same.json", "{\"a\":1}");
  StateEntry entry = Taken(same);
  const std::string changed = Write("changed.json", "{\"a\":1}");
  StateEntry before = Taken(changed);
  // The new content is as long as the old, 7 bytes, so the size cannot give the change away.
  Write("changed.json", "{\"a\":2}");
  entry.stamp.mtimeNs -= 1;  // touched since, same content
  // With a creation time of 0 no file is older than the state, so only its matching digest keeps
  // same.json from being missed.
  const StartAccount account = Check({entry, before}, 0);
  EXPECT_THAT(account.missed, ElementsAre(changed));
  ASSERT_THAT(account.restamped, SizeIs(1));
  EXPECT_EQ(account.restamped[0].path, same);
}

TEST_F(StartCheckTest, OwedPathsResumeOrAreGone) {
  const std::string here = Write("here.json", "{\"a\":1}");
  const StartAccount account =
      Check({Taken(here, true), StateEntry{dir_ / "gone.json", "d", {}, true}}, 0);
  EXPECT_THAT(account.resume, ElementsAre(here));
  EXPECT_THAT(account.gone, ElementsAre(dir_ / "gone.json"));
  EXPECT_THAT(account.forget, ElementsAre(dir_ / "gone.json"));
  EXPECT_THAT(account.missed, IsEmpty());
}

TEST_F(StartCheckTest, OwedEntriesOfAnotherExtensionAreOnlyForgotten) {
  const std::string scan = Write("scan.tmp", "random bytes");
  const StartAccount account =
      Check({Taken(scan, true), StateEntry{dir_ / "alarm.json.part", "", {}, true}}, 0);
  EXPECT_THAT(account.resume, IsEmpty());
  EXPECT_THAT(account.gone, IsEmpty());
  EXPECT_THAT(account.forget, ElementsAre(scan, dir_ / "alarm.json.part"));
}

TEST_F(StartCheckTest, AStoppedCheckSaysItIsIncomplete) {
  Write("new.json", "{\"a\":1}");
  const StartAccount stopped =
      checkAtStart({}, 0, {WatchedDir{dir_.path(), ".json"}}, [] { return true; });
  EXPECT_FALSE(stopped.complete);
  EXPECT_THAT(stopped.missed, IsEmpty());
  EXPECT_TRUE(Check({}, 0).complete);
}

TEST(CountNoLongerMissed, CountsFilesSentByHandOrRemovedSince) {
  TempDir dir;
  const std::string sent = dir / "sent.json", removed = dir / "removed.json",
                    waiting = dir / "waiting.json", changed = dir / "changed.json";
  for (const std::string& f : {sent, removed, waiting, changed}) testing::WriteFile(f, "{\"a\":1}");
  ASSERT_TRUE(StateStore::Open(dir.path()).ok());
  RecordDelivered(dir.path(), {sent, changed});
  ASSERT_EQ(::unlink(removed.c_str()), 0);
  testing::WriteFile(changed, "{\"a\":22}");  // written again after it was sent
  Result<std::uint64_t> done = CountNoLongerMissed(dir.path(), {sent, removed, waiting, changed});
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(*done, 2u);
}

TEST(RecordDelivered, ClearsTheOwedMarkAndRecordsTheContent) {
  TempDir dir;
  const std::string file = dir / "a.json";
  testing::WriteFile(file, "{\"a\":1}");
  {
    // The inner block closes this store, which puts the owed mark in the file before
    // RecordDelivered works on it.
    Result<std::unique_ptr<StateStore>> store = StateStore::Open(dir.path());
    ASSERT_TRUE(store.ok());
    (*store)->OweUnread(file);
  }
  RecordDelivered(dir.path(), {file});
  Result<std::unique_ptr<StateStore>> store = StateStore::Open(dir.path());
  ASSERT_TRUE(store.ok());
  ASSERT_THAT((*store)->Entries(), SizeIs(1));
  EXPECT_FALSE((*store)->Entries()[0].owed);
  EXPECT_EQ((*store)->Entries()[0].stamp, *StampOf(file));
}

}  // namespace
}  // namespace tavel
