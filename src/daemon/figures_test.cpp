#include "daemon/figures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "daemon/daemon_testutil.h"
#include "support/files.h"
#include "support/logger.h"

namespace tavel {
namespace {

using testing::Eventually;
using testing::TempDir;

class FiguresTest : public ::testing::Test {
 protected:
  // The short interval keeps the wait for a scheduled write small. The path stays the same, so a
  // second call acts as a restart over the previous run's file.
  std::unique_ptr<Figures> Start() {
    return std::make_unique<Figures>(pool_->executor(), path_, std::chrono::milliseconds(20));
  }
  // The figures file as `health` reads it; defaults when there is none.
  DaemonFigures Published() const {
    // A missing file yields defaults, which lets a test poll before the first write; a file that
    // is there but does not parse fails the test.
    Result<std::string> text = ReadFile(path_);
    if (!text.ok()) return {};
    Result<DaemonFigures> f = FiguresFromJSON(*text);
    EXPECT_TRUE(f.ok()) << f.error().text();
    return f.ok() ? *f : DaemonFigures{};
  }
  bool Exists() const { return ::access(path_.c_str(), F_OK) == 0; }

  // The order matters: figures_ needs pool_ and path_, and path_ needs dir_. Destruction runs
  // backwards, so figures_ closes before its executor goes away.
  TempDir dir_;
  std::string path_ = FiguresPath(dir_.path());
  std::unique_ptr<WorkerPool> pool_ = testing::StartPool(1);
  std::unique_ptr<Figures> figures_ = Start();
};

TEST_F(FiguresTest, CountsOutcomesPerKindAndKeepsTheLastOfEach) {
  figures_->Delivered(FileKind::kJSON, "/in/a.json");
  figures_->Skipped(FileKind::kJSON);
  figures_->Rejected(FileKind::kPDF, "/in/b.pdf", "HTTP 422");
  ASSERT_TRUE(figures_->Flush().ok());
  const DaemonFigures f = Published();
  EXPECT_EQ(f.of(FileKind::kJSON).delivered, 1u);
  EXPECT_EQ(f.of(FileKind::kJSON).skipped, 1u);
  EXPECT_EQ(f.of(FileKind::kPDF).rejected, 1u);
  EXPECT_EQ(f.lastDeliveryFile, "/in/a.json");
  EXPECT_EQ(f.lastFailureFile, "/in/b.pdf");
  EXPECT_EQ(f.lastFailureReason, "HTTP 422");
  EXPECT_TRUE(f.lastOutcomeFailed);
  EXPECT_EQ(f.pid, ::getpid());
}

TEST_F(FiguresTest, DeliveryTimesArePerKindTheLastAndTheLargest) {
  figures_->Delivered(FileKind::kJSON, "/in/a.json", 2.25);
  figures_->Delivered(FileKind::kJSON, "/in/b.json", 0.004);
  figures_->Delivered(FileKind::kJSON, "/in/c.json");  // taken up at start: not timed
  ASSERT_TRUE(figures_->Flush().ok());
  const DaemonFigures f = Published();
  EXPECT_EQ(f.of(FileKind::kJSON).delivered, 3u);
  EXPECT_EQ(f.of(FileKind::kJSON).lastDeliverySeconds, 0.004);
  EXPECT_EQ(f.of(FileKind::kJSON).maxDeliverySeconds, 2.25);
  EXPECT_EQ(f.of(FileKind::kPDF).lastDeliverySeconds, 0);
  EXPECT_EQ(f.of(FileKind::kPDF).maxDeliverySeconds, 0);
}

TEST_F(FiguresTest, MissedFilesAreCountedAndTheNamedOnesListed) {
  figures_->Missed(3, {"/in/a.json", "/in/b.json"});
  ASSERT_TRUE(figures_->Flush().ok());
  const DaemonFigures f = Published();
  EXPECT_EQ(f.missed, 3u);
  EXPECT_EQ(f.missedFiles, (std::vector<std::string>{"/in/a.json", "/in/b.json"}));
  EXPECT_FALSE(FiguresFromJSON(R"({"missed_files":["/in/a.json",1]})").ok());
}

TEST_F(FiguresTest, ADeliveryAfterAFailureMakesTheLastOutcomeGood) {
  figures_->Exhausted(FileKind::kJSON, "/in/a.json", "connection refused");
  figures_->Delivered(FileKind::kJSON, "/in/b.json");
  ASSERT_TRUE(figures_->Flush().ok());
  EXPECT_FALSE(Published().lastOutcomeFailed);
  EXPECT_EQ(Published().of(FileKind::kJSON).exhausted, 1u);
}

TEST_F(FiguresTest, AFailureReasonNeverShowsTheKey) {
  Logger::SetSecret("k3y-42");
  figures_->Exhausted(FileKind::kJSON, "/in/a.json",
                      "Put \"http://h/x?token=k3y-42\": connection refused");
  Logger::SetSecret("");
  ASSERT_TRUE(figures_->Flush().ok());
  EXPECT_EQ(Published().lastFailureReason, "Put \"http://h/x?token=********\": connection refused");
}

TEST_F(FiguresTest, TheLastDeliveryAndFailureSurviveARestartTheCountsDoNot) {
  figures_->Delivered(FileKind::kJSON, "/in/a.json");
  figures_->Rejected(FileKind::kJSON, "/in/b.json", "HTTP 400");
  figures_->Close();
  const DaemonFigures before = Published();
  // Start runs before the assignment destroys the old object, so the Close above must already have
  // put the last outcomes in the file.
  figures_ = Start();
  figures_->Close();
  const DaemonFigures after = Published();
  // The file held 1 before, so 0 also shows that the new run rewrote it without any report being
  // made.
  EXPECT_EQ(after.of(FileKind::kJSON).delivered, 0u);
  EXPECT_EQ(after.lastDeliveryFile, "/in/a.json");
  EXPECT_EQ(after.lastDeliveryAt, before.lastDeliveryAt);
  EXPECT_EQ(after.lastFailureReason, "HTTP 400");
  EXPECT_TRUE(after.lastOutcomeFailed);
}

TEST_F(FiguresTest, ResumedFilesCountByTheirExtensionAndMissedFilesAddUp) {
  // The extension is matched in any case: B.PDF counts as PDF, c.Json falls to JSON, giving 1 and
  // 2.
  for (const char* file : {"/in/a.json", "/in/B.PDF", "/in/c.Json"}) figures_->Resumed(file);
  figures_->Missed(3);
  figures_->Missed(2);
  figures_->Close();
  EXPECT_EQ(Published().of(FileKind::kJSON).resumed, 2u);
  EXPECT_EQ(Published().of(FileKind::kPDF).resumed, 1u);
  EXPECT_EQ(Published().missed, 5u);
}

TEST_F(FiguresTest, OwedFilesFollowTheirStagesAndQuietPeriodsAreAskedWhenWriting) {
  figures_->SetQuietPeriodCount([] { return std::size_t{4}; });
  figures_->Owe(OwedStage::kWaiting, +1);
  figures_->Owe(OwedStage::kRequest, +1);
  figures_->Owe(OwedStage::kRequest, +1);
  figures_->Owe(OwedStage::kRequest, -1);
  figures_->Owe(OwedStage::kBackoff, -1);  // never below zero
  figures_->Close();
  const DaemonFigures::Owed owed = Published().owed;
  EXPECT_EQ(owed.quietPeriod, 4u);
  EXPECT_EQ(owed.waiting, 1u);
  EXPECT_EQ(owed.request, 1u);
  EXPECT_EQ(owed.backoff, 0u);
}

TEST_F(FiguresTest, AChangeIsWrittenWithoutBeingAskedAndNothingIsWrittenWithoutOne) {
  figures_->Delivered(FileKind::kPDF, "/in/a.pdf");
  EXPECT_TRUE(Eventually([&] { return Published().of(FileKind::kPDF).delivered == 1; }));
  // With every change written, the file can only come back after the unlink through a write that
  // had no change behind it.
  ASSERT_TRUE(figures_->Flush().ok());
  ::unlink(path_.c_str());
  ASSERT_TRUE(figures_->Flush().ok());
  figures_->Close();
  EXPECT_FALSE(Exists());
}

TEST_F(FiguresTest, WithoutAPathNothingIsWritten) {
  Figures counting(pool_->executor(), "");
  // The fixture's own Figures shares the directory, so it is closed and its file removed before
  // checking that nothing appears.
  figures_->Close();
  ::unlink(path_.c_str());
  counting.Delivered(FileKind::kJSON, "/in/a.json");
  counting.Close();
  EXPECT_EQ(counting.Snapshot().of(FileKind::kJSON).delivered, 1u);
  EXPECT_FALSE(Exists());
}

TEST(FiguresFromJSON, ReadsWhatItWroteAndNamesWhatIsWrong) {
  DaemonFigures f;
  f.started = 1700000000.5;
  f.of(FileKind::kPDF).exhausted = 7;
  f.lastFailureReason = "a \"reason\"";
  f.owed.backoff = 2;
  f.configDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  Result<DaemonFigures> back = FiguresFromJSON(FiguresToJSON(f));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->configDigest, f.configDigest);
  EXPECT_EQ(back->started, f.started);
  EXPECT_EQ(back->of(FileKind::kPDF).exhausted, 7u);
  EXPECT_EQ(back->lastFailureReason, f.lastFailureReason);
  EXPECT_EQ(back->owed.backoff, 2u);

  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"json":{"delivered":"x"}})", "figures: json.delivered is not a number"},
      {R"({"owed":[]})", "figures: owed is not an object"},
      {R"({"missed":-1})", "figures: missed is not a count"},
      {R"([])", "figures: cannot read a JSON array into an object"},
  };
  for (const auto& c : cases) {
    Result<DaemonFigures> r = FiguresFromJSON(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

// A figures file that no daemon wrote: numbers no count or time can be
// are a broken file, never figures to show as OK.
TEST(FiguresFromJSON, AbsurdNumbersAreABrokenFile) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"json":{"delivered":1e308}})", "figures: json.delivered is not a count"},
      {R"({"pdf":{"rejected":2.5}})", "figures: pdf.rejected is not a count"},
      {R"({"owed":{"waiting":9007199254740993e3}})", "figures: owed.waiting is not a count"},
      {R"({"pid":-4})", "figures: pid is not a count"},
      {R"({"pid":1e12})", "figures: pid is not a count"},
      {R"({"started":1e308})", "figures: started is not a time"},
      {R"({"updated":-1})", "figures: updated is not a time"},
      {R"({"last_delivery":{"at":-1e-300}})", "figures: last_delivery.at is not a time"},
      {R"({"last_failure":{"at":253402300800}})", "figures: last_failure.at is not a time"},
      {R"({"missed":1e400})", "figures: number 1e400 out of range at offset 10"},
  };
  for (const auto& c : cases) {
    Result<DaemonFigures> r = FiguresFromJSON(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  Result<DaemonFigures> largest = FiguresFromJSON(
      R"({"json":{"delivered":9007199254740992},"started":253402300799,"pid":2147483647})");
  ASSERT_TRUE(largest.ok()) << largest.error().text();
  EXPECT_EQ(largest->of(FileKind::kJSON).delivered, 9007199254740992u);
}

}  // namespace
}  // namespace tavel
