#include "daemon/hash_cache.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "daemon/daemon_testutil.h"
#include "support/guarded_files.h"

namespace tavel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::TempDir;

// Expected wherever no bytes are read: the empty file and the FIFO without a writer.
constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class HashCacheTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) const { return dir_ / name; }
  // Writes `content` under `name` and asks the cache about it.
  bool WriteAndCheck(std::string_view name, std::string_view content) {
    testing::WriteFile(Path(name), content);
    return cache_.Changed(Path(name));
  }

  TempDir dir_;
  // Debug records are captured because the cache reports unchanged content at that level.
  LogCapture log_{/*debug=*/true};
  HashCache cache_;
};

TEST(HashFile, DigestIsLowerCaseHexOfTheWholeContent) {
  TempDir dir;
  const struct {
    std::string content, digest;
  } cases[] = {
      {"", kEmptyDigest},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Larger than one read chunk, so the streaming matters.
      {std::string(200000, 'a'),
       "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be"},
  };
  // 200000 bytes make three full chunks of 65536 and a rest of 3392, so both full and partial
  // reads feed the digest.
  for (const auto& c : cases) {
    testing::WriteFile(dir / "f", c.content);
    Result<std::string> digest = hashFile(dir / "f");
    ASSERT_TRUE(digest.ok()) << digest.error().text();
    EXPECT_EQ(*digest, c.digest) << c.content.size();
  }
}

TEST(SnapshotFile, KeepsASmallFileReadOnceWithTheSameDigest) {
  TempDir dir;
  const struct {
    std::string content;
    std::size_t keepUpTo;
    bool kept;
  } cases[] = {
      {"", 1024, true},
      {"{\"casenumber\": 1}", 1024, true},
      {std::string(1024, 'a'), 1024, true},
      {std::string(1025, 'a'), 1024, false},
      {"abc", 0, false},
      {std::string(200000, 'a'), 1 << 20, false},  // never more than one chunk
  };
  // The limit is inclusive: 1024 bytes are kept at 1024, 1025 are not, and 0 turns keeping off. An
  // empty file is kept as an empty string, which differs from no content.
  for (const auto& c : cases) {
    testing::WriteFile(dir / "f", c.content);
    Result<FileSnapshot> read = snapshotFile(dir / "f", c.keepUpTo);
    ASSERT_TRUE(read.ok()) << read.error().text();
    // hashFile always streams, so this holds the single read of a kept file to the same digest.
    EXPECT_EQ(read->digest, *hashFile(dir / "f")) << c.content.size();
    EXPECT_EQ(read->content.has_value(), c.kept) << c.content.size();
    if (c.kept) {
      EXPECT_EQ(*read->content, c.content);
    }
  }
}

TEST(SnapshotFile, FailsLikeHashFile) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "d.json").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/etc/hostname", (dir / "link.json").c_str()), 0);
  // The directory opens and fails at its first read, while the link and the missing file fail at
  // the open, so both error paths are compared.
  for (const char* name : {"d.json", "link.json", "missing.json"}) {
    Result<FileSnapshot> read = snapshotFile(dir / name, 1024);
    ASSERT_FALSE(read.ok()) << name;
    EXPECT_EQ(read.error().text(), hashFile(dir / name).error().text());
  }
}

TEST(HashFile, ErrorsNameTheOperationAndPath) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "d.json").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/etc/hostname", (dir / "link.json").c_str()), 0);
  EXPECT_EQ(hashFile(dir / "missing").error().text(),
            "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_EQ(hashFile(dir / "d.json").error().text(),
            "read " + (dir / "d.json") + ": is a directory");
  EXPECT_EQ(hashFile(dir / "link.json").error().text(),
            "open " + (dir / "link.json") + ": is a symbolic link, not followed");
}

TEST(HashFile, FifoDoesNotHoldTheCallerUp) {
  TempDir dir;
  // A plain blocking open of a FIFO for reading would wait for a writer. Here the open returns,
  // and the first read reports the end at once.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  Result<std::string> digest = hashFile(dir / "pipe.json");  // no writer: nothing to read
  ASSERT_TRUE(digest.ok()) << digest.error().text();
  EXPECT_EQ(*digest, kEmptyDigest);
}

// What a FIFO holds belongs to whoever reads it, and a device may never
// end: neither is read. A FIFO holding what a writer put there is no file
// to send; an empty one is 0 bytes like an empty file.
TEST(SnapshotFile, AFifoHoldingDataOrADeviceIsNotRead) {
  TempDir dir;
  const std::string fifo = dir / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "{\"a\":1}", 7), 7);
  Result<FileSnapshot> held = snapshotFile(fifo, 64 * 1024);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().text(), "open " + fifo + ": a FIFO holding data, not read");
  ASSERT_NE(held.error().Find<NotAFile>(), nullptr);
  char back[8] = {};
  EXPECT_EQ(::read(writer, back, sizeof back), 7);  // all still there for its reader
  Result<FileSnapshot> empty = snapshotFile(fifo, 64 * 1024);
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(empty->digest, kEmptyDigest);
  ::close(writer);
  EXPECT_EQ(snapshotFile("/dev/zero", 0).error().text(),
            "open /dev/zero: a character device, not read");
}

TEST_F(HashCacheTest, FirstSightIsChangedSameContentIsNot) {
  EXPECT_TRUE(WriteAndCheck("a.json", "{}"));
  EXPECT_FALSE(WriteAndCheck("a.json", "{}"));
  EXPECT_THAT(log_.Records("HashCache: content unchanged, skipping"),
              ElementsAre("level=DEBUG msg=\"HashCache: content unchanged, skipping\" file=" +
                          Path("a.json") + " hash=" + *cache_.Recorded(Path("a.json"))));
}

// One digest is held per path, so the third write is compared with B and counts as a change
// although A was seen before.
TEST_F(HashCacheTest, OnlyTheLastDigestCounts) {
  EXPECT_TRUE(WriteAndCheck("a.json", "A"));
  EXPECT_TRUE(WriteAndCheck("a.json", "B"));
  EXPECT_TRUE(WriteAndCheck("a.json", "A"));
  EXPECT_FALSE(WriteAndCheck("a.json", "A"));
}

TEST_F(HashCacheTest, RemoveForgetsThePath) {
  EXPECT_TRUE(WriteAndCheck("a.json", "A"));
  cache_.Remove(Path("a.json"));
  // Removing an unknown path must be harmless.
  cache_.Remove(Path("never-seen.json"));
  EXPECT_TRUE(WriteAndCheck("a.json", "A"));
}

TEST_F(HashCacheTest, UnreadableFileCountsAsChangedAndKeepsTheRecordedDigest) {
  EXPECT_TRUE(WriteAndCheck("a.json", "A"));
  ASSERT_EQ(::unlink(Path("a.json").c_str()), 0);
  EXPECT_TRUE(cache_.Changed(Path("a.json")));
  EXPECT_THAT(log_.Records("HashCache: failed to hash file, assuming changed"),
              ElementsAre("level=WARN msg=\"HashCache: failed to hash file, assuming changed\" "
                          "file=" +
                          Path("a.json") + " error=\"open " + Path("a.json") +
                          ": no such file or directory\""));
  // The failed read left A in the table, so the recreated file with the same content is unchanged.
  EXPECT_FALSE(WriteAndCheck("a.json", "A"));
}

TEST_F(HashCacheTest, EmptyContentIsRecordedLikeAnyOther) {
  EXPECT_TRUE(WriteAndCheck("a.json", ""));
  // The entry exists and holds a digest, so an empty file is not mistaken for a path never seen.
  EXPECT_EQ(cache_.Recorded(Path("a.json")), kEmptyDigest);
  EXPECT_FALSE(WriteAndCheck("a.json", ""));
}

TEST_F(HashCacheTest, KeyedByPathNotByContent) {
  EXPECT_TRUE(WriteAndCheck("a.json", "same"));
  EXPECT_TRUE(WriteAndCheck("b.json", "same"));
  // Keys are compared byte by byte, so a name differing only in case is another path.
  EXPECT_TRUE(WriteAndCheck("A.JSON", "same"));
}

TEST_F(HashCacheTest, MovedAwayFileKeepsItsEntry) {
  EXPECT_TRUE(WriteAndCheck("a.json", "A"));
  ASSERT_EQ(::rename(Path("a.json").c_str(), Path("b.json").c_str()), 0);
  // A rename does not reach the cache; the entry for the old path stays until Remove, and the same
  // content written there again is skipped.
  EXPECT_FALSE(WriteAndCheck("a.json", "A"));
}

TEST_F(HashCacheTest, ConcurrentChecksOfNewContentAgreeOnOneChange) {
  // A new name each round makes every round a first sight. Both threads may hash at once, but the
  // table's lock lets one insert the digest and the other then finds it equal.
  for (int round = 0; round < 200; ++round) {
    const std::string name = "f" + std::to_string(round) + ".json";
    testing::WriteFile(Path(name), "content");
    std::atomic<int> changed{0};
    auto check = [&] { changed += cache_.Changed(Path(name)) ? 1 : 0; };
    std::thread a(check), b(check);
    a.join();
    b.join();
    EXPECT_EQ(changed.load(), 1) << name;
  }
  // A failed read also answers true, so this confirms that the counts came from digests.
  EXPECT_THAT(log_.Records("HashCache: failed to hash file, assuming changed"), IsEmpty());
}

}  // namespace
}  // namespace tavel
