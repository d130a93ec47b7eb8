#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <thread>

#include "mapping/incident_record.h"
#include "support/files.h"
#include "upload/http_error.h"
#include "upload/size_limits.h"
#include "upload/upload_testutil.h"
#include "upload/uploader.h"

namespace tavel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestHttpServer;

// Answers like getenv for an unset variable, so that proxy settings of the machine running the
// tests can't reach the uploader's configuration.
const char* NoEnvironment(const char*) { return nullptr; }

// A sender that answers with the given outcomes in turn (the last one
// repeats) and remembers when it was called.
struct FakeSender {
  // `answers` must hold at least one status: the sender subtracts one from a size to find its
  // answer, which would wrap around for an empty list.
  explicit FakeSender(std::vector<Status> answers) : outcomes(std::move(answers)) {}

  std::vector<Status> outcomes;
  // One entry per call, taken on entry. The size gives the number of attempts, the gaps between
  // entries the back-off waits.
  std::vector<std::chrono::steady_clock::time_point> calls;
  // Runs inside the attempt, after the call is recorded and before the answer. An exception thrown
  // here travels through the sender into the job, as one from a real sender would.
  std::function<void()> onCall;

  // The returned sender points back to this object, so the object must outlive the job. Run()
  // meets that by blocking until the job has ended.
  Sender AsSender() {
    return [this](const CancellationContext&, const std::string&, const std::string&,
                  const std::string&) -> Task<Status> {
      calls.push_back(std::chrono::steady_clock::now());
      if (onCall) onCall();
      // The current call is already counted. With two outcomes, calls 1, 2 and 3 read index 0, 1
      // and 1, which is how the last one repeats.
      co_return outcomes[std::min(calls.size(), outcomes.size()) - 1];
    };
  }
};

// Every test gets its own directory, log capture, context and uploader, so a cancelled context or
// a leftover copy doesn't carry over to the next.
class UploadJobTest : public ::testing::Test {
 protected:
  // Five failed attempts now wait 5 + 10 + 20 + 40 + 80 = 155 ms in place of 31 s. The job loads
  // the delay once, after its empty-file check, so a test that wants another value must set it
  // before it starts the job.
  void SetUp() override { UploadInitialDelay = 5ms; }
  void TearDown() override { UploadInitialDelay = std::chrono::seconds(1); }

  // The URL and key are just handed through to the fake sender, which ignores them; no connection
  // is made.
  void Run(const std::string& file, FakeSender& sender) {
    RunBlocking(uploader_->uploadWithRetry(ctx_, file, "http://127.0.0.1:9/api/incident/pdf", "k",
                                           sender.AsSender()));
  }
  // Replaces the default uploader and must be called before a job is started on it. An empty
  // directory name turns quarantining off.
  void UseUploader(std::string quarantineDir, std::chrono::milliseconds limit = 30s) {
    uploader_ = std::make_unique<Uploader>(std::move(quarantineDir),
                                           ProxyConfig::FromEnvironment(NoEnvironment), limit);
  }
  std::string Quarantine() const { return dir_.path() + "/quarantine"; }
  // Gives "" unless the directory lists exactly one entry, so a comparison with the expected
  // content also fails when a companion or a second copy lies beside it.
  std::string QuarantinedContent() const {
    const auto names = dir_.List("quarantine");
    return names.size() == 1 ? ReadFileNoFollowOr(Quarantine() + "/" + names[0]) : "";
  }
  // Reads through a plain stream, which follows symbolic links. A file that can't be opened gives
  // "", because the iterator is at its end from the start.
  static std::string ReadFileNoFollowOr(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must stay ahead of `uploader_`: members are initialised in the order of declaration, and the
  // uploader's initialiser asks this one for its path.
  testing::TempDir dir_;
  LogCapture log_;
  CancellationContext ctx_;
  std::unique_ptr<Uploader> uploader_ = std::make_unique<Uploader>(
      dir_.path() + "/quarantine", ProxyConfig::FromEnvironment(NoEnvironment));
};

// Only JSON names have their content looked at, and the name's case doesn't matter. The trimmed
// text must equal one of the short forms exactly, so "[ ]" and "NULL" count as content. Trimming
// takes the no-break space (C2 A0) and the next-line character (C2 85) but not a byte order mark.
// "a.json.tmp" has the extension ".tmp", so its "{}" is content too.
TEST_F(UploadJobTest, WhatCountsAsEmpty) {
  struct Case {
    std::string name, content;
    bool empty;
  } cases[] = {
      {"a.json", "", true},
      {"a.pdf", "", true},
      {"a.json", "  {}\n", true},
      {"a.json", "[]", true},
      {"a.json", "\"\"", true},
      {"a.json", "\r\nnull\n", true},
      {"a.json", " \n\t \n", true},
      {"a.json", "\xC2\xA0{}\xC2\x85", true},
      {"ALARM.JSON", "null", true},
      {"a.json", "[ ]", false},
      {"a.json", "{ }", false},
      {"a.json", "NULL", false},
      {"a.json", "0", false},
      {"a.json", R"({"casenumber":"1"})", false},
      {"a.json", "\xEF\xBB\xBF{}", false},
      {"a.pdf", "null", false},
      {"a.json.tmp", "{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isEmptyFile(dir_.Write(c.name, c.content)).value(), c.empty) << c.name << c.content;
  }
  // A missing file is an error, not an empty file. The job must be able to tell the two apart,
  // since it skips an empty file but goes on to the upload after a failed check.
  EXPECT_EQ(isEmptyFile(dir_.path() + "/gone.json").error().text(),
            "stat " + dir_.path() + "/gone.json: no such file or directory");
}

TEST_F(UploadJobTest, AnEmptyFileIsSkippedSilently) {
  FakeSender sender({OkStatus()});
  Run(dir_.Write("a.pdf", ""), sender);
  EXPECT_THAT(sender.calls, IsEmpty());
  // The skip is logged at debug level, which the capture doesn't show.
  EXPECT_THAT(log_.Records(), IsEmpty());
  EXPECT_THAT(dir_.List(), ElementsAre("a.pdf"));
}

TEST_F(UploadJobTest, SuccessAfterAFailedAttempt) {
  const std::string file = dir_.Write("a.json", "{\"x\":1}");
  FakeSender sender({Error("dial tcp: connection refused"), OkStatus()});
  Run(file, sender);
  EXPECT_THAT(log_.Records(),
              ElementsAre("level=WARN msg=\"Upload attempt failed\" file=" + file +
                              " attempt=1 error=\"dial tcp: connection refused\"",
                          "level=INFO msg=\"Upload finished\" file=" + file + " status=uploaded"));
}

// The single outcome repeats, so each attempt fails in a way that may be retried and the loop runs
// to its limit.
TEST_F(UploadJobTest, FiveAttemptsWithDoublingWaitsThenQuarantine) {
  const std::string file = dir_.Write("a.json", "{\"x\":1}");
  FakeSender sender({Error("dial tcp: connection refused")});
  Run(file, sender);
  const auto end = std::chrono::steady_clock::now();
  ASSERT_EQ(sender.calls.size(), 5u);
  // Gap i must be at least 5 ms * 2^(i-1): 5 ms before the second call, 40 ms before the fifth.
  // There is no upper bound, because a busy machine may wake the job late.
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_GE(sender.calls[i] - sender.calls[i - 1], 5ms * (1 << (i - 1))) << i;
  }
  EXPECT_GE(end - sender.calls[4], 80ms);  // the fifth wait comes before giving up
  const auto records = log_.Records();
  // Five warnings, the final error and the record of the quarantine copy.
  ASSERT_EQ(records.size(), 7u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(records[i], "level=WARN msg=\"Upload attempt failed\" file=" + file + " attempt=" +
                              std::to_string(i + 1) + " error=\"dial tcp: connection refused\"");
  }
  EXPECT_EQ(records[5], "level=ERROR msg=\"Failed to upload file after multiple retries\" file=" +
                            file + " error=\"dial tcp: connection refused\" status=failed");
  // The rest of the destination is a time stamp, so the comparison stops after the stem and its
  // underscore.
  EXPECT_THAT(records[6],
              ::testing::StartsWith("level=INFO msg=\"Copied failed file to quarantine\" file=" +
                                    file + " dest=" + Quarantine() + "/a_"));
  EXPECT_EQ(QuarantinedContent(), "{\"x\":1}");
}

TEST_F(UploadJobTest, ARejectionAnywhereInTheChainEndsTheJobAtOnce) {
  const std::string file = dir_.Write("E-1_a.pdf", "%PDF");
  // The HTTP error sits under two wrappers. The job has to search the chain of causes for it; a
  // look at the outermost error alone would lead to retries.
  FakeSender sender{
      {Error::Wrap("sending", Error::Wrap("outer", NewHTTPError(400, "no such unit")))}};
  Run(file, sender);
  EXPECT_EQ(sender.calls.size(), 1u);
  const auto records = log_.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "level=ERROR msg=\"Server rejected upload, no retry\" file=" + file +
                            " http_status=400 body=\"no such unit\" status=failed");
  EXPECT_THAT(records[1], ::testing::EndsWith(".pdf status=failed_quarantined_copy"));
  EXPECT_EQ(QuarantinedContent(), "%PDF");
}

TEST_F(UploadJobTest, ARejectionRecordShowsOnlyTheStartOfALongBody) {
  const std::string file = dir_.Write("a.json", "{\"x\":1}");
  FakeSender sender{{NewHTTPError(500, std::string(10000, 'e'))}};
  Run(file, sender);
  // The record keeps 4096 of the 10000 bytes and counts the other 5904, so a large error page
  // can't flood the log.
  EXPECT_EQ(log_.Records().at(0), "level=ERROR msg=\"Server rejected upload, no retry\" file=" +
                                      file + " http_status=500 body=\"" + std::string(4096, 'e') +
                                      " ... (5904 more bytes not shown)\" status=failed");
}

// An allocation that fails (a huge document, say) or anything else thrown
// inside the job still ends it with a record that names the file, and with
// a quarantine copy.
TEST_F(UploadJobTest, AJobThatFailsInternallyNamesItsFileAndQuarantinesIt) {
  const std::string file = dir_.Write("a.json", "{\"x\":1}");
  FakeSender sender({OkStatus()});
  // Thrown where the sender runs, this passes through the job's steps to the handler around them.
  // No attempt is logged as failed and none is repeated, hence just two records below.
  sender.onCall = [] { throw std::bad_alloc(); };
  Run(file, sender);
  const auto records = log_.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], "level=ERROR msg=\"Upload failed on an internal error\" file=" + file +
                            " error=\"internal error: std::bad_alloc\" status=failed");
  EXPECT_THAT(records[1], ::testing::EndsWith(".json status=failed_quarantined_copy"));
  EXPECT_EQ(QuarantinedContent(), "{\"x\":1}");
}

TEST_F(UploadJobTest, ShutdownBeforeAnAttemptSendsNothing) {
  const std::string file = dir_.Write("a.json", "{\"x\":1}");
  FakeSender sender({OkStatus()});
  // Cancelled before the job starts. The file has content on purpose: the empty check comes before
  // the look at the context and would end the job without a record.
  ctx_.CancelForSignal(SIGINT);
  Run(file, sender);
  EXPECT_THAT(sender.calls, IsEmpty());
  EXPECT_THAT(log_.Records(), ElementsAre("level=INFO msg=\"Upload cancelled\" file=" + file +
                                          " reason=\"context canceled\" status=cancelled"));
}

TEST_F(UploadJobTest, ShutdownEndsAWaitAtOnce) {
  UploadInitialDelay = std::chrono::hours(1);  // only the cancellation can end this wait
  const std::string file = dir_.Write("a.json", "{\"x\":1}");
  FakeSender sender({Error("dial tcp: connection refused")});
  std::thread signal;
  // The cancellation comes from another thread once the attempt is under way. It may land before
  // the wait begins or during it; both end in the same record, so the test doesn't depend on the
  // timing.
  sender.onCall = [&] { signal = std::thread([&] { ctx_.CancelForSignal(SIGTERM); }); };
  Run(file, sender);
  signal.join();
  EXPECT_THAT(log_.Records(),
              ElementsAre(::testing::StartsWith("level=WARN msg=\"Upload attempt failed\""),
                          "level=INFO msg=\"Upload cancelled during backoff\" file=" + file +
                              " reason=\"context canceled\" status=cancelled"));
  // A cancelled job leaves its file where it was and makes no copy, unlike one that used up its
  // attempts.
  EXPECT_THAT(dir_.List(), ElementsAre("a.json"));  // no quarantine
}

TEST_F(UploadJobTest, ShutdownAbortsTheRequestAndEndsTheJob) {
  UploadInitialDelay = std::chrono::hours(1);
  // With an hour for both the limit and the back-off, neither can end the job before the
  // cancellation does.
  UseUploader(Quarantine(), std::chrono::hours(1));
  TestHttpServer silent([](const ReceivedRequest&) { return Reply::Hang(); });
  const std::string file = dir_.Write("E-1_a.pdf", "%PDF");
  std::thread signal([&] {
    // Waiting for the request to arrive makes the cancellation hit a transfer in progress, not the
    // check before the attempt.
    silent.AwaitRequests(1);
    ctx_.CancelForSignal(SIGTERM);
  });
  RunBlocking(uploader_->UploadPDF(ctx_, file, silent.Url("/api/incident/pdf"), "k"));
  signal.join();
  // The two records word the shutdown differently: the failed request carries the context's cause,
  // which names the signal, while the job's own record gives the context's plain error.
  EXPECT_THAT(log_.Records(),
              ElementsAre("level=WARN msg=\"Upload attempt failed\" file=" + file +
                              " attempt=1 error=\"Put \\\"" + silent.Url("/api/incident/pdf") +
                              "\\\": terminated signal received\"",
                          "level=INFO msg=\"Upload cancelled during backoff\" file=" + file +
                              " reason=\"context canceled\" status=cancelled"));
  EXPECT_THAT(dir_.List(), ElementsAre("E-1_a.pdf"));
}

TEST_F(UploadJobTest, APdfTravelsAsMultipart) {
  // The answer is 201, so the test also shows that success isn't tied to 200.
  TestHttpServer server([](const ReceivedRequest&) { return Reply::Status(201); });
  const std::string file = dir_.Write("E-2024-17_Alarm.pdf", "%PDF-1.7");
  RunBlocking(uploader_->UploadPDF(ctx_, file, server.Url("/api/incident/pdf"), "k"));
  const ReceivedRequest r = server.Requests().at(0);
  EXPECT_THAT(r.Header("Content-Type"), ::testing::StartsWith("multipart/form-data; boundary="));
  // The incident id comes from the file name: of "E-2024-17_Alarm.pdf", the part before the
  // underscore, with its dashes as spaces.
  EXPECT_NE(r.body.find("name=\"incidentId\"\r\n\r\nE 2024 17\r\n"), std::string::npos);
  EXPECT_NE(r.body.find("\r\n\r\n%PDF-1.7\r\n--"), std::string::npos);
  EXPECT_THAT(log_.Records(),
              ElementsAre("level=INFO msg=\"File sent successfully\" url=" +
                              server.Url("/api/incident/pdf") + " http_status=201",
                          "level=INFO msg=\"Upload finished\" file=" + file + " status=uploaded"));
}

TEST_F(UploadJobTest, TheSourceIsNeverTouched) {
  // A rejection leads straight to quarantine, the step that could disturb the source if it moved
  // the file instead of copying it.
  TestHttpServer server([](const ReceivedRequest&) { return Reply::Status(422, "no"); });
  const std::string file = dir_.Write("E-1.pdf", "%PDF");
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  RunBlocking(uploader_->UploadPDF(ctx_, file, server.Url("/api/incident/pdf"), "k"));
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // The same inode means the file wasn't replaced or moved away and back; the unchanged
  // modification time means it wasn't written to.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(ReadFileNoFollowOr(file), "%PDF");
  EXPECT_EQ(QuarantinedContent(), "%PDF");
}

TEST_F(UploadJobTest, AFileBehindASymbolicLinkIsNeverReadNorCopied) {
  TestHttpServer server([](const ReceivedRequest&) { return Reply::Status(200); });
  const std::string secret = dir_.Write("shadow", "root:secret");
  const std::string link = dir_.path() + "/E-1.pdf";
  // Both the check and the sending refuse the link. The failed check doesn't stop the job, so the
  // refusal to open must hold on all five attempts and again when copying.
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
  UploadInitialDelay = 1ms;
  RunBlocking(uploader_->UploadPDF(ctx_, link, server.Url("/api/incident/pdf"), "k"));
  EXPECT_THAT(server.Requests(), IsEmpty());
  const auto records = log_.Records();
  // One warning from the check, five failed attempts, the final error and the failed copy.
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0],
            "level=WARN msg=\"Failed to check file size, proceeding with upload\" file=" + link +
                " error=\"stat " + link + ": is a symbolic link, not followed\"");
  EXPECT_EQ(records[1], "level=WARN msg=\"Upload attempt failed\" file=" + link +
                            " attempt=1 error=\"open " + link +
                            ": is a symbolic link, not followed\"");
  EXPECT_THAT(records[7],
              ::testing::StartsWith("level=ERROR msg=\"Failed to copy file to quarantine\""));
  EXPECT_THAT(dir_.List("quarantine"), IsEmpty());
}

TEST_F(UploadJobTest, ManyJobsShareAFewThreads) {
  TestHttpServer server([](const ReceivedRequest&) { return Reply::Status(200); });
  // Two threads for 200 jobs: this works because a waiting job gives its thread back.
  boost::asio::thread_pool pool(2);
  WaitGroup wg;
  for (int i = 0; i < 200; ++i) {
    const std::string file = dir_.Write("E-" + std::to_string(i) + ".pdf", "%PDF");
    uploader_->StartPDF(pool.get_executor(), wg, ctx_, file, server.Url("/api/incident/pdf"), "k");
  }
  // The jobs refer to the context and the uploader of the fixture, so they must be done before the
  // test returns. Requests and records are counted after this point, when no job can add to them.
  wg.Wait();
  pool.join();
  EXPECT_EQ(server.Requests().size(), 200u);
  const auto records = log_.Records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& r) {
                            return r.find("Upload finished") != std::string::npos;
                          }),
            200);
}

// A file larger than any alarm can be of its kind is neither read nor
// sent: one ERROR record with its size and the limit, and a quarantine copy
// that takes no more room than the file (holes stay holes).
TEST_F(UploadJobTest, AFileLargerThanAnyAlarmIsRefusedWithItsSizeAndCopied) {
  struct Case {
    std::string name;
    std::int64_t size;
    bool refused;
  } cases[] = {
      {"E-1.pdf", kMaxPrintOut, false},
      {"E-2.pdf", kMaxPrintOut + 1, true},
      {"HUGE.JSON", kMaxAlarmDocument + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.path() + "/" + c.name;
    ASSERT_EQ(::truncate(dir_.Write(c.name, "%PDF").c_str(), c.size), 0);
    FakeSender sender({OkStatus()});
    Run(file, sender);
    EXPECT_EQ(sender.calls.size(), c.refused ? 0u : 1u);
    const auto refused = log_.Records();
    if (!c.refused) continue;
    EXPECT_EQ(refused.at(refused.size() - 2),
              "level=ERROR msg=\"File too large to be an alarm, not sent\" file=" + file +
                  " size=" + std::to_string(c.size) + " limit=" +
                  std::to_string(c.name.ends_with(".pdf") ? kMaxPrintOut : kMaxAlarmDocument) +
                  " status=failed");
    EXPECT_THAT(refused.back(), ::testing::HasSubstr("status=failed_quarantined_copy"));
  }
  const auto copies = dir_.List("quarantine");
  ASSERT_EQ(copies.size(), 2u);
  for (const std::string& copy : copies) {
    struct stat st {};
    ASSERT_EQ(::stat((Quarantine() + "/" + copy).c_str(), &st), 0);
    EXPECT_GT(st.st_size, kMaxAlarmDocument) << copy;
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << copy;
  }
}

// One that grows past the limit between two attempts is refused by the
// attempt that finds it so, without reading it.
TEST_F(UploadJobTest, AFileThatGrowsPastTheLimitIsRefusedByTheNextAttempt) {
  TestHttpServer server([](const ReceivedRequest&) { return Reply::Status(200); });
  const std::string file = dir_.Write("growing.json", "{\"casenumber\":");
  UploadJobOptions options;
  options.onBackoff = [&](int, std::chrono::milliseconds, const Error&) {
    ASSERT_EQ(::truncate(file.c_str(), kMaxAlarmDocument + 1), 0);
  };
  Sender send = [this](const CancellationContext& c, const std::string& f, const std::string& u,
                       const std::string& k) { return uploader_->sendJSONBody(c, f, u, k); };
  const UploadOutcome outcome = RunBlocking(uploader_->runUploadJob(
      ctx_, file, server.Url("/api/incident/generic"), "k", std::move(send), std::move(options)));
  EXPECT_EQ(outcome.kind, UploadOutcome::Kind::kTooLarge);
  EXPECT_THAT(server.Requests(), IsEmpty());
  const auto records = log_.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_THAT(records[0], ::testing::HasSubstr("attempt=1 error=\"invalid JSON in growing.json"));
  EXPECT_THAT(records[1],
              ::testing::StartsWith("level=ERROR msg=\"File too large to be an alarm, "
                                    "not sent\" file=" +
                                    file + " size=" + std::to_string(kMaxAlarmDocument + 1)));
  EXPECT_THAT(records[2], ::testing::HasSubstr("status=failed_quarantined_copy"));
}

// Shares the fixture but calls the quarantine functions directly, with no job or sender around
// them.
class QuarantineTest : public UploadJobTest {};

TEST_F(QuarantineTest, NamesCarryTheLocalTime) {
  // The stamp uses local time, so the zone is fixed here. tzset() is needed because localtime_r()
  // need not look at TZ again by itself.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const std::time_t t = 1709644029;  // 2024-03-05 14:07:09 in Berlin
  struct Case {
    std::string base, name;
  } cases[] = {
      {"alarm.json", "alarm_20240305-140709.json"},
      {"report.tar.gz", "report.tar_20240305-140709.gz"},
      {"README", "README_20240305-140709"},
      {".pdf", "_20240305-140709.pdf"},
  };
  // The stamp goes before the last dot, so "report.tar.gz" splits into "report.tar" and ".gz", and
  // ".pdf" is all extension with an empty stem.
  for (const auto& c : cases) EXPECT_EQ(quarantineFileName(c.base, t), c.name);
  EXPECT_EQ(quarantineFileName("alarm.json", t, 2), "alarm_20240305-140709-2.json");
  // The zone belongs to the whole process, so it is put back before other tests run.
  unsetenv("TZ");
  tzset();
}

TEST_F(QuarantineTest, NamesTooLongForTheStampAreCutToFitWithTheirCompanion) {
  const std::time_t t = 1709644029;
  // Taken from the code instead of written out, because this test doesn't fix the time zone.
  // Dropping the "x" leaves 16 bytes.
  const std::string stamp = quarantineFileName("x", t).substr(1);  // "_YYYYMMDD-HHMMSS"
  // 117 bytes followed by two-byte characters puts each first byte at an odd offset. The cut at
  // 220 would fall on a second byte and has to step back to 219.
  const std::string umlauts = std::string(117, 'a') + [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "\xC3\x84";  // "Ä"
    return s;
  }();
  // The limit is 255 bytes. 234 + 16 + 5 = 255 still fits; a counter "-1" or one more byte
  // doesn't. A shortened name also leaves 14 bytes for the companion's suffix: with ".json", 255 -
  // 14 - 21 = 220 bytes of stem remain, with "-1.json" 218, and with no extension 225.
  struct Case {
    std::string base;
    int counter;
    std::string name;  // "" for quarantineFileName unchanged
  } cases[] = {
      {std::string(234, 's') + ".json", 0, ""},  // 239 bytes: fits as it is
      {std::string(234, 's') + ".json", 1, std::string(218, 's') + stamp + "-1.json"},
      {std::string(235, 's') + ".json", 0, std::string(220, 's') + stamp + ".json"},
      {std::string(251, 's') + ".pdf", 0, std::string(221, 's') + stamp + ".pdf"},
      {std::string(255, 's'), 0, std::string(225, 's') + stamp},
      // Cut before the "Ä" that would be split, not inside it.
      {umlauts + ".json", 0, umlauts.substr(0, 219) + stamp + ".json"},
  };
  for (const Case& c : cases) {
    const QuarantineName fitted = fittedQuarantineName(c.base, t, c.counter, 255);
    if (c.name.empty()) {
      EXPECT_EQ(fitted.name, quarantineFileName(c.base, t, c.counter));
      EXPECT_FALSE(fitted.shortened);
      continue;
    }
    EXPECT_EQ(fitted.name, c.name) << c.base.size();
    EXPECT_TRUE(fitted.shortened);
    // The companion's name is the longer of the two, so it is the one that must stay within the
    // limit.
    EXPECT_LE(fitted.name.size() + kOriginalNameSuffix.size(), 255u);
  }
}

TEST_F(QuarantineTest, ALongNameTravelsInTheCompanionOfItsCopy) {
  // 240 bytes, which the 16-byte stamp takes to 256, one more than a usual file system allows.
  const std::string base = std::string(230, 'E') + "_Alarm.pdf";
  uploader_->copyToQuarantine(dir_.Write(base, "%PDF"));
  const auto names = dir_.List("quarantine");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], names[0] + std::string(kOriginalNameSuffix));
  EXPECT_EQ(ReadFileNoFollowOr(Quarantine() + "/" + names[1]), base + "\n");
  EXPECT_EQ(ReadFileNoFollowOr(Quarantine() + "/" + names[0]), "%PDF");
  // The copy's name alone would give back a cut stem; the whole name can only come from the
  // companion.
  EXPECT_EQ(quarantinedName(Quarantine(), names[0]), base);
}

TEST_F(QuarantineTest, ACompanionNamesOnlyACopyItCouldBeTheWholeNameOf) {
  ASSERT_TRUE(EnsureDir(Quarantine()).ok());
  const std::string copy = "abc_20240305-140709.json";
  // The copy's name read backwards gives "abc.json". A companion is believed if it ends in a line
  // feed, holds no slash, has the same extension and starts with "abc"; otherwise the name read
  // from the copy stands. The last case is longer than the read buffer, which is how it is told
  // from a name that just fits.
  struct Case {
    std::string companion;
    std::optional<std::string> name;
  } cases[] = {
      {"abcdef.json\n", "abcdef.json"},
      {"abcdef.pdf\n", "abc.json"},    // another extension
      {"xyz.json\n", "abc.json"},      // another stem: left by another copy
      {"abcdef.json", "abc.json"},     // no line feed: cut short
      {"ab/cdef.json\n", "abc.json"},  // no name
      {std::string(300, 'a') + "\n", "abc.json"},
  };
  for (const Case& c : cases) {
    dir_.Write("quarantine/" + copy + std::string(kOriginalNameSuffix), c.companion);
    EXPECT_EQ(quarantinedName(Quarantine(), copy), c.name) << c.companion;
  }
  // Without a time stamp in its name, a file isn't taken for a quarantine copy at all, so there is
  // no name to fall back on.
  EXPECT_EQ(quarantinedName(Quarantine(), "by-hand.json"), std::nullopt);
}

TEST_F(QuarantineTest, CopiesWithTheSameNameInTheSameSecondAllSurvive) {
  const std::string file = dir_.Write("alarm.json", "new");
  ASSERT_TRUE(EnsureDir(Quarantine()).ok());
  const std::time_t now = std::time(nullptr);
  // The clock may move on between here and the copies, so the plain names of three seconds are
  // occupied. Each copy then has to move to a counter, whichever of these seconds it gets.
  for (std::time_t t = now; t < now + 3; ++t) {  // the names this copy could want
    dir_.Write("quarantine/" + quarantineFileName("alarm.json", t), "earlier");
  }
  for (int i = 0; i < 3; ++i) uploader_->copyToQuarantine(file);
  const auto names = dir_.List("quarantine");
  // Three earlier files and three copies. A rename that replaced its target would leave fewer.
  ASSERT_EQ(names.size(), 6u);
  int earlier = 0, copies = 0;
  for (const auto& n : names) {
    const std::string content = ReadFileNoFollowOr(Quarantine() + "/" + n);
    earlier += content == "earlier";
    copies += content == "new";
  }
  EXPECT_EQ(earlier, 3);
  EXPECT_EQ(copies, 3);
}

TEST_F(QuarantineTest, CopiesAppearOnlyUnderTheirOwnNames) {
  // A copy is made under a hidden name and then renamed: resend, listing the
  // directory meanwhile, never finds one that is still being written.
  uploader_->copyToQuarantine(dir_.Write("a.json", "{\"x\":1}"));
  // A copy that fails must remove what it began, so this call may not add an entry to the listing.
  uploader_->copyToQuarantine(dir_.path() + "/gone.json");
  const auto names = dir_.List("quarantine");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(quarantinedFrom(names[0]), "a.json");
}

TEST_F(QuarantineTest, CopiesAreReadableByOthersAndDurable) {
  const std::string file = dir_.Write("a.pdf", "%PDF");
  // The umask takes bits off a new file's mode, so a known value makes the result below
  // independent of the caller's. It applies to the whole process and is restored right after the
  // copy.
  const mode_t old = umask(022);
  uploader_->copyToQuarantine(file);
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((Quarantine() + "/" + dir_.List("quarantine").at(0)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(QuarantineTest, DisabledQuarantineWritesNothing) {
  UseUploader("");
  const std::string file = dir_.Write("a.json", "{}x");
  uploader_->copyToQuarantine(file);
  EXPECT_THAT(log_.Records(),
              ElementsAre("level=INFO msg=\"Quarantine disabled, keeping failed file "
                          "in original directory\" file=" +
                          file + " status=failed_not_quarantined"));
  EXPECT_THAT(dir_.List(), ElementsAre("a.json"));
}

TEST_F(QuarantineTest, ADirectoryThatCannotBeMadeIsReported) {
  // A regular file where a parent directory would have to be makes mkdir fail even for a
  // privileged user. The error names that parent, not the directory asked for.
  dir_.Write("blocker", "");
  UseUploader(dir_.path() + "/blocker/q");
  uploader_->copyToQuarantine(dir_.Write("a.json", "{}x"));
  EXPECT_THAT(log_.Records(),
              ElementsAre("level=ERROR msg=\"Failed to create quarantine directory\" file=" +
                          dir_.path() + "/a.json dir=" + dir_.path() + "/blocker/q error=\"mkdir " +
                          dir_.path() + "/blocker: not a directory\""));
}

TEST_F(QuarantineTest, AVanishedFileCannotBeCopied) {
  uploader_->copyToQuarantine(dir_.path() + "/gone.json");
  const auto records = log_.Records();
  // The destination is worked out before the copy is tried, so even this failure can say where the
  // copy would have gone. No second record follows.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0],
              ::testing::StartsWith("level=ERROR msg=\"Failed to copy file to quarantine\" file=" +
                                    dir_.path() + "/gone.json dest=" + Quarantine() + "/gone_"));
  EXPECT_THAT(records[0], ::testing::EndsWith(": no such file or directory\""));
}

}  // namespace
}  // namespace tavel

namespace tavel {
namespace {

// Sends JSON jobs through the uploader's own sender to a server that accepts whatever arrives, so
// a failure seen here arises before the request is made.
class JsonUploadTest : public ::testing::Test {
 protected:
  // Five failed attempts wait 1 + 2 + 4 + 8 + 16 = 31 ms in total.
  void SetUp() override { UploadInitialDelay = std::chrono::milliseconds(1); }
  void TearDown() override { UploadInitialDelay = std::chrono::seconds(1); }

  testing::TempDir dir_;
  testing::LogCapture log_;
  CancellationContext ctx_;
  TestHttpServer server_{[](const ReceivedRequest&) { return Reply::Status(200); }};
  Uploader uploader_{dir_.path() + "/quarantine", ProxyConfig::FromEnvironment(NoEnvironment)};
};

TEST_F(JsonUploadTest, TheIncidentRecordIsSentAsJson) {
  const std::string doc = R"({"casenumber":"E-2024-17","caseheadword":"B3 Wohnungsbrand"})";
  const std::string file = dir_.Write("alarm.json", doc);
  RunBlocking(uploader_.UploadJSON(ctx_, file, server_.Url("/api/incident/generic"), "k"));
  const ReceivedRequest r = server_.Requests().at(0);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Compares with the mapping's own output, not with the file's bytes: this test is about the body
  // arriving unchanged, not about which fields the mapping produces.
  EXPECT_EQ(r.body, buildJSONBody(file).value());
}

TEST_F(JsonUploadTest, UndecodableJsonIsRetriedThenQuarantined) {
  // Cut off after the colon. It isn't one of the forms that count as empty, so the job tries to
  // send it.
  const std::string file = dir_.Write("broken.json", "{\"casenumber\":");
  RunBlocking(uploader_.UploadJSON(ctx_, file, server_.Url("/api/incident/generic"), "k"));
  EXPECT_THAT(server_.Requests(), IsEmpty());
  const auto records = log_.Records();
  // A body that can't be built is a failed attempt like a broken connection, without an HTTP
  // status that would end the job early: five warnings, the final error and the copy.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_THAT(records[0], ::testing::HasSubstr("attempt=1 error=\"invalid JSON in broken.json: "));
  EXPECT_THAT(records[6], ::testing::HasSubstr("status=failed_quarantined_copy"));
  EXPECT_EQ(dir_.List("quarantine").size(), 1u);
}

TEST_F(JsonUploadTest, ALinkToAnotherFileIsNotMapped) {
  const std::string target = dir_.Write("secret.json", R"({"casenumber":"secret"})");
  const std::string link = dir_.path() + "/alarm.json";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Calls the sender without a job around it, so the error comes back as a status, with no retries
  // and no quarantine.
  const Status s =
      RunBlocking(uploader_.sendJSONBody(ctx_, link, server_.Url("/api/incident/generic"), "k"));
  EXPECT_EQ(s.error().text(), "open " + link + ": is a symbolic link, not followed");
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

}  // namespace
}  // namespace tavel
