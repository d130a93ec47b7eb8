#include "upload/foreground_send.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "support/files.h"
#include "upload/upload_testutil.h"

namespace tavel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestHttpServer;

// Stands in for the environment lookup and finds no variable, so proxy settings on the machine
// running the tests do not reach the uploader.
const char* NoEnvironment(const char*) { return nullptr; }

std::string Testdata(const std::string& name) {
  return ReadFile(std::string(TAVEL_SOURCE_DIR) + "/src/mapping/testdata/" + name).value();
}

// The stamp must be an underscore, eight digits, a dash and six digits, just before the last
// extension, with an optional counter that has no leading zero: "-2" is taken off, while "-02" and
// a bare "-" leave the name unrecognised. Only the last stamp goes, so
// a_20240101-000000_20240305-140709.json keeps its first one.
TEST(QuarantinedFrom, ReadsTheCopysNameBackwards) {
  const struct {
    std::string copy;
    std::optional<std::string> original;
  } cases[] = {
      {"alarm_20240305-140709.json", "alarm.json"},
      {"alarm_20240305-140709-2.json", "alarm.json"},
      {"report.tar_20240305-140709.gz", "report.tar.gz"},
      {"README_20240305-140709", "README"},
      {"README_20240305-140709-13", "README"},
      {"_20240305-140709.pdf", ".pdf"},
      {"E-2024-17_Alarm_20240305-140709.pdf", "E-2024-17_Alarm.pdf"},
      {"a_20240101-000000_20240305-140709.json", "a_20240101-000000.json"},
      {"alarm.json", std::nullopt},
      {"alarm_20240305-14070.json", std::nullopt},
      {"alarm_2024030-1140709.json", std::nullopt},
      {"alarm-20240305-140709.json", std::nullopt},
      {"alarm_20240305-140709-02.json", std::nullopt},
      {"alarm_20240305-140709-.json", std::nullopt},
      {"20240305-140709.json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quarantinedFrom(c.copy), c.original) << c.copy;
}

// A round trip through quarantineFileName, so a change to the naming on one side alone fails here.
// The base names cover several dots, no extension and nothing before the dot.
TEST(QuarantinedFrom, UndoesEveryNameTheQuarantineGives) {
  for (const std::string base : {"alarm.json", "E-2024-17_Alarm.pdf", "a.b.c", "x", ".pdf"}) {
    for (int counter : {0, 1, 27}) {
      EXPECT_EQ(quarantinedFrom(quarantineFileName(base, std::time(nullptr), counter)), base);
    }
  }
}

// Member order matters: the server's handler uses mu_ and reply_, and the uploader's quarantine
// path comes from dir_, so these are declared earlier and are destroyed later than their users.
class ForegroundSendTest : public ::testing::Test {
 protected:
  // The delay is a global that the job reads. Starting at 1 ms, the five doubling waits of an
  // exhausted job add up to 1+2+4+8+16 = 31 ms instead of 31 s; TearDown puts one second back for
  // later tests in the same process.
  void SetUp() override { UploadInitialDelay = 1ms; }
  void TearDown() override { UploadInitialDelay = std::chrono::seconds(1); }

  SendReport Send(const std::string& path, FileKind kind, const std::string& name = "") {
    return RunBlocking(sendInForeground(uploader_, ctx_,
                                        {path, name.empty() ? BaseName(path) : name}, kind,
                                        server_.Url(""), "k", notices_.AsNotice()));
  }

  // Lines pile up over all sends of one test and are not cleared between them. The notice captures
  // `this`, which is sound because Send returns only after the job has ended.
  struct Notices {
    std::vector<std::string> lines;
    BackoffNotice AsNotice() {
      return [this](int attempt, std::chrono::milliseconds wait, const Error& e) {
        lines.push_back(backoffLine("f", attempt, wait, e));
      };
    }
  } notices_;
  // Takes the lock the server's handler also takes, so a request sees either the old reply or the
  // new one, never a half-moved one.
  void Answer(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }

  std::mutex mu_;
  Reply reply_ = Reply::Status(200);
  testing::TempDir dir_;
  testing::LogCapture log_;
  CancellationContext ctx_;
  TestHttpServer server_{[this](const ReceivedRequest&) {
    std::lock_guard lock(mu_);
    return reply_;
  }};
  Uploader uploader_{dir_.path() + "/quarantine", ProxyConfig::FromEnvironment(NoEnvironment)};
};

TEST_F(ForegroundSendTest, WhatCanBeSentByHand) {
  // Not valid JSON on purpose: checkSendable goes by the name and the kind of file, and does not
  // read the contents.
  dir_.Write("alarm.JSON", "{}x");
  dir_.Write("print.pdf", "%PDF");
  dir_.Write("notes.txt", "x");
  ASSERT_EQ(mkdir((dir_.path() + "/dir.json").c_str(), 0755), 0);
  // The link points at an acceptable file beside it, so the refusal is for being a link and not
  // for a missing target.
  ASSERT_EQ(symlink("alarm.JSON", (dir_.path() + "/link.json").c_str()), 0);
  const std::string p = dir_.path() + "/";
  const struct {
    std::string name;
    std::string error;  // "" when accepted
  } cases[] = {
      {"alarm.JSON", ""},
      {"print.pdf", ""},
      {"notes.txt", "not a .json or .pdf file"},
      {"dir.json", "is a directory"},
      {"link.json", "stat " + p + "link.json: is a symbolic link, not followed"},
      {"gone.pdf", "stat " + p + "gone.pdf: no such file or directory"},
  };
  for (const auto& c : cases) {
    const Result<FileKind> kind = checkSendable({p + c.name, c.name});
    EXPECT_EQ(kind.ok() ? "" : kind.error().text(), c.error) << c.name;
  }
  // The kind follows the name given, not the path: a .txt file passes as a PDF when it is to be
  // sent as as.pdf.
  EXPECT_EQ(checkSendable({p + "notes.txt", "as.pdf"}).value(), FileKind::kPDF);
}

TEST_F(ForegroundSendTest, SentSkippedRejectedAndExhaustedWithoutQuarantine) {
  const std::string alarm = dir_.Write("alarm.json", Testdata("alarm.json"));
  Answer(Reply::Status(201));
  EXPECT_EQ(reportLine("a", Send(alarm, FileKind::kJSON)), "a: sent (HTTP 201)");
  EXPECT_EQ(server_.Requests().at(0).body, Testdata("alarm.body"));

  // The file has six bytes, yet a lone JSON null between blanks counts as empty and is skipped.
  EXPECT_EQ(reportLine("e", Send(dir_.Write("e.json", " null "), FileKind::kJSON)),
            "e: skipped: empty file");

  // The report must stay on one line, so only the text before the first line break of the answer
  // is kept.
  Answer(Reply::Status(400, "bad record\r\nmore detail"));
  EXPECT_EQ(reportLine("r", Send(alarm, FileKind::kJSON)),
            "r: failed: the server answered HTTP 400: bad record");

  // No request body can be made of this file, but the job still goes through its five attempts;
  // checkBuildable exists to spare a person that wait.
  const std::string broken = dir_.Write("broken.json", "{");
  const SendReport exhausted = Send(broken, FileKind::kJSON);
  EXPECT_THAT(reportLine("b", exhausted),
              ::testing::StartsWith("b: failed: no answer after 5 attempts: invalid JSON in "
                                    "broken.json: "));
  // One notice per attempt, the last included. The earlier sends in this test added none: success,
  // an empty file and a 400 all end without a back-off.
  EXPECT_EQ(notices_.lines.size(), 5u);
  EXPECT_THAT(notices_.lines.front(),
              ::testing::MatchesRegex("f: attempt 1 of 5 failed \\(invalid JSON in broken.json: "
                                      ".*\\); waiting 1 ms before the next attempt"));
  // The wait doubles from 1 ms, so the fifth is 1 * 2^4 = 16 ms.
  EXPECT_THAT(notices_.lines.back(), ::testing::EndsWith("; waiting 16 ms before giving up"));
  EXPECT_THAT(dir_.List(), ElementsAre("alarm.json", "broken.json", "e.json"));
}

// A notice that owns captures too large for std::function to hold in
// place, as a terminal's back-off line does, lives on the heap and must be
// freed once, whichever way the job ends (the debug build's address
// sanitizer sees a second free).
TEST_F(ForegroundSendTest, ANoticeHoldingItsCapturesIsFreedOnce) {
  const std::string alarm = dir_.Write("alarm.json", "{\"casenumber\": \"A-1\"}");
  const std::string label(64, 'l');
  // Three ways for a job to end: accepted, rejected at once, and given up after connection resets.
  // Only the reset leads to back-off waits, hence five notices against none.
  for (const Reply& reply :
       {Reply::Status(200), Reply::Status(422), Reply{"", Reply::After::kReset}}) {
    Answer(reply);
    std::vector<std::string> lines;
    BackoffNotice notice = [&lines, label](int attempt, std::chrono::milliseconds wait,
                                           const Error& e) {
      lines.push_back(backoffLine(label, attempt, wait, e));
    };
    RunBlocking(sendInForeground(uploader_, ctx_, {alarm, "alarm.json"}, FileKind::kJSON,
                                 server_.Url(""), "k", notice));
    EXPECT_EQ(lines.size(), reply.after == Reply::After::kReset ? 5u : 0u);
  }
  // The fourth way to end, cancelled before it starts. It comes last because the sends above share
  // ctx_ and need it uncancelled.
  ctx_.Cancel("interrupt signal received");
  RunBlocking(sendInForeground(uploader_, ctx_, {alarm, "alarm.json"}, FileKind::kJSON,
                               server_.Url(""), "k", [label](int, auto, const Error&) {}));
}

// The identifier is the stem up to its last underscore, with dashes turned into blanks:
// E-2024-17_Alarm.pdf gives "E 2024 17". Under the copy's own name the cut would fall before the
// stamp and give "E 2024 17_Alarm".
TEST_F(ForegroundSendTest, APdfIsSentUnderTheNameItIsGiven) {
  const std::string copy = dir_.Write("E-2024-17_Alarm_20240305-140709.pdf", "%PDF-1.7");
  EXPECT_EQ(Send(copy, FileKind::kPDF, "E-2024-17_Alarm.pdf").kind, SendReport::Kind::kSent);
  const ReceivedRequest r = server_.Requests().at(0);
  EXPECT_EQ(r.target, "/api/incident/pdf");
  EXPECT_NE(r.body.find("name=\"incidentId\"\r\n\r\nE 2024 17\r\n"), std::string::npos);
  EXPECT_NE(r.body.find("filename=\"E-2024-17_Alarm.pdf\""), std::string::npos);
}

TEST_F(ForegroundSendTest, ACancelledContextSendsNothing) {
  ctx_.Cancel("interrupt signal received");
  EXPECT_EQ(reportLine("a", Send(dir_.Write("a.json", "{\"x\":1}"), FileKind::kJSON)),
            "a: not sent: interrupted");
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

// Content-Length counts the body alone; the newline after the body belongs to the description. The
// function is given no API key, so the mask is fixed text.
TEST(DescribeRequest, TheExampleAlarmWithoutConfiguration) {
  testing::TempDir dir;
  const std::string alarm = dir.Write("alarm.json", Testdata("alarm.json"));
  const std::string body = Testdata("alarm.body");
  EXPECT_EQ(describeRequest({alarm, "alarm.json"}, FileKind::kJSON, "").value(),
            "PUT <api_url not configured>/api/incident/generic\n"
            "Content-Type: application/json\n"
            "Authorization: Bearer ********\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\n\n" + body + "\n");
}

TEST(DescribeRequest, SaysWhatWouldStopAFile) {
  testing::TempDir dir;
  const struct {
    std::string name, content, error;
  } cases[] = {
      {"a.json", "", "empty file: it would be skipped"},
      {"b.json", "{}", "empty file: it would be skipped"},
      {"c.pdf", "", "empty file: it would be skipped"},
      {"d.json", "[1]", "invalid JSON in d.json: "},
      {"e.json", "{\"a\":", "invalid JSON in e.json: "},
  };
  for (const auto& c : cases) {
    const Result<std::string> r =
        describeRequest({dir.Write(c.name, c.content), c.name}, FileKind::kJSON, "http://h");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().text(), ::testing::StartsWith(c.error)) << c.name;
  }
}

// Errors are compared by their beginning, which leaves the parser's wording after the file name
// free to change. deep.json is 20000 arrays inside one another, well-formed but nested too deep to
// be mapped.
TEST(CheckBuildable, OnlyWhatNoRequestCanBeMadeOf) {
  testing::TempDir dir;
  const struct {
    std::string name, content;
    FileKind kind;
    std::string error;  // "" when a request can be made (or the job skips it)
  } cases[] = {
      {"alarm.json", Testdata("alarm.json"), FileKind::kJSON, ""},
      {"empty.json", " null ", FileKind::kJSON, ""},
      {"list.json", "[]", FileKind::kJSON, ""},
      {"print.pdf", "%PDF", FileKind::kPDF, ""},
      {"empty.pdf", "", FileKind::kPDF, ""},
      {"broken.json", "{\"a\":", FileKind::kJSON, "invalid JSON in broken.json: "},
      {"array.json", "[1]", FileKind::kJSON, "invalid JSON in array.json: "},
      {"deep.json", std::string(20000, '[') + std::string(20000, ']'), FileKind::kJSON,
       "invalid JSON in deep.json: "},
  };
  for (const auto& c : cases) {
    const Status s = checkBuildable({dir.Write(c.name, c.content), c.name}, c.kind);
    EXPECT_EQ(s.ok() ? "" : s.error().text().substr(0, c.error.size()), c.error) << c.name;
  }
  const std::string gone = dir.path() + "/gone.json";
  EXPECT_EQ(checkBuildable({gone, "gone.json"}, FileKind::kJSON).error().text(),
            "open " + gone + ": no such file or directory");
}

TEST(ListQuarantine, OldestFirstWithoutHiddenNames) {
  testing::TempDir dir;
  const auto write = [&](const std::string& name, std::time_t mtime) {
    const std::string path = dir.Write(name, "{\"x\":1}");
    // Whole seconds with no nanoseconds, so that two files given the same time tie exactly and the
    // name has to decide.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  write("b_20240305-140709.json", 300);
  write("odd.pdf", 100);
  write("a_20240305-140709-1.json", 200);
  // The oldest file of all, so it would head the list if hidden names were not left out.
  write(".partial-42-c.json", 50);
  write("a_20240305-140709.json", 200);
  const Result<std::vector<QuarantinedCopy>> copies = listQuarantine(dir.path());
  ASSERT_TRUE(copies.ok());
  std::vector<std::string> seen;
  for (const QuarantinedCopy& c : *copies) {
    seen.push_back(BaseName(c.file.path) + " " + c.file.name + (c.nameRecovered ? "" : " ?"));
  }
  // The two copies with time 200 are ordered by name: they first differ after the stamp, where '-'
  // sorts before '.', so the one with counter 1 comes first. The "?" marks a name that was not
  // recovered.
  EXPECT_THAT(seen, ElementsAre("odd.pdf odd.pdf ?", "a_20240305-140709-1.json a.json",
                                "a_20240305-140709.json a.json", "b_20240305-140709.json b.json"));
}

// health's count: what listQuarantine would list, without the list.
TEST(CountQuarantine, CountsWhatAListingWouldListAndFindsTheOldest) {
  testing::TempDir dir;
  const auto write = [&](const std::string& name, std::time_t mtime) {
    const std::string path = dir.Write(name, "{\"x\":1}");
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  Result<QuarantineCount> empty = countQuarantine(dir.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->copies, 0u);
  write("b_20240305-140709.json", 300);
  write("odd.pdf", 100);
  write(".partial-42-c.json", 50);
  write("long_20240305-140709.json", 400);
  write("long_20240305-140709.json" + std::string(kOriginalNameSuffix), 10);
  Result<QuarantineCount> count = countQuarantine(dir.path());
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->copies, listQuarantine(dir.path())->size());
  EXPECT_EQ(count->copies, 3u);
  EXPECT_EQ(count->oldest.tv_sec, 100);
  EXPECT_EQ(countQuarantine(dir.path() + "/none").error().text(),
            "open " + dir.path() + "/none: no such file or directory");
}

}  // namespace
}  // namespace tavel
