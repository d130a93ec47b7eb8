#include "daemon/closed_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/daemon_testutil.h"
#include "upload/json_body.h"

namespace tavel {
namespace {

using testing::TempDir;

constexpr std::size_t kKeep = 64 * 1024;

const char* Name(Wholeness w) {
  switch (w) {
    case Wholeness::kWhole:
      return "whole";
    case Wholeness::kNotWhole:
      return "not whole";
    case Wholeness::kOpenForWriting:
      return "open for writing";
    case Wholeness::kCannotTell:
      return "cannot tell";
  }
  return "?";
}

TEST(ClosedFile, WholeIsACompleteDocumentOrAPdfEndingWithItsMarker) {
  const std::string pdf = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n";
  const struct {
    const char* name;
    std::string content;
    Wholeness want;
  } cases[] = {
      {"a.json", R"({"casenumber":"F 2.1 240517 0815","caseheadword":"F3"})", Wholeness::kWhole},
      {"spaced.json", "\n  {\"a\": [1, 2]}\n\n", Wholeness::kWhole},
      {"nothing.json", "{}", Wholeness::kWhole},  // whole; the job skips it
      {"cut.json", R"({"casenumber":"F 2.1 240517 08)", Wholeness::kNotWhole},
      {"two.json", "{}{}", Wholeness::kNotWhole},
      {"blank.json", " \n", Wholeness::kNotWhole},
      {"empty.json", "", Wholeness::kNotWhole},
      {"a.pdf", pdf + "%%EOF", Wholeness::kWhole},
      {"line-ends.pdf", pdf + "%%EOF\r\n \t\r\n", Wholeness::kWhole},
      {"updated.pdf", pdf + "%%EOF\n" + pdf + "%%EOF\n", Wholeness::kWhole},
      {"no-marker.pdf", pdf, Wholeness::kNotWhole},
      {"more-after.pdf", pdf + "%%EOF\nxref\n", Wholeness::kNotWhole},
      {"marker-too-early.pdf", pdf + "%%EOF" + std::string(1100, ' '), Wholeness::kNotWhole},
      {"short.pdf", "%%EOF", Wholeness::kWhole},
      {"empty.pdf", "", Wholeness::kNotWhole},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    testing::WriteFile(path, c.content);
    const bool isPdf = std::string_view(c.name).ends_with(".pdf");
    EXPECT_STREQ(Name(lookAtClosedFile(path, isPdf, kKeep).verdict), Name(c.want)) << c.name;
  }
}

TEST(ClosedFile, AWholeFileComesWithTheContentChecksRead) {
  TempDir dir;
  const std::string doc = R"({"casenumber":"F1"})";
  testing::WriteFile(dir / "a.json", doc);
  testing::WriteFile(dir / "a.pdf", "%PDF-1.4\n%%EOF\n");
  ClosedFileLook json = lookAtClosedFile(dir / "a.json", false, kKeep);
  ASSERT_EQ(json.verdict, Wholeness::kWhole);
  ASSERT_TRUE(json.read.ok());
  EXPECT_EQ(json.read->digest, *hashFile(dir / "a.json"));
  EXPECT_EQ(json.read->content, doc);
  EXPECT_EQ(json.read->stamp, *StampOf(dir / "a.json"));
  EXPECT_EQ(lookAtClosedFile(dir / "a.json", false, 4).read->content, std::nullopt);
  ClosedFileLook pdf = lookAtClosedFile(dir / "a.pdf", true, kKeep);
  ASSERT_EQ(pdf.verdict, Wholeness::kWhole);
  EXPECT_EQ(pdf.read->digest, *hashFile(dir / "a.pdf"));
  EXPECT_EQ(pdf.read->content, std::nullopt);
}

// The look's parse builds the alarm's request body, which its upload then
// sends as it is: it must be the body the upload would build itself, and
// come only with the content it was built from.
TEST(ClosedFile, AWholeAlarmComesWithItsRequestBody) {
  TempDir dir;
  const std::string alarm = R"({"casenumber":"F 2.1 240517 0815","caseheadword":"F3"})";
  const struct {
    const char* name;
    std::string content;
    std::size_t keep;
    bool body;
  } cases[] = {
      {"alarm.json", alarm, kKeep, true},     {"nothing.json", "{}", kKeep, true},
      {"array.json", "[1, 2]", kKeep, false},  // whole, but no alarm: the job says so
      {"null.json", "null", kKeep, true},     {"not-kept.json", alarm, 8, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    testing::WriteFile(path, c.content);
    ClosedFileLook look = lookAtClosedFile(path, false, c.keep);
    ASSERT_EQ(look.verdict, Wholeness::kWhole) << c.name;
    ASSERT_EQ(look.body.has_value(), c.body) << c.name;
    if (c.body) {
      EXPECT_EQ(*look.body, *jsonRequestBody(c.content, path)) << c.name;
    }
  }
  testing::WriteFile(dir / "cut.json", alarm.substr(0, 20));
  EXPECT_EQ(lookAtClosedFile(dir / "cut.json", false, kKeep).body, std::nullopt);
}

// A writer's close says that one writer is done; another may still write.
TEST(ClosedFile, AFileStillOpenForWritingIsNotWholeYet) {
  TempDir dir;
  const std::string path = dir / "a.json";
  testing::WriteFile(path, "{}");
  const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(lookAtClosedFile(path, false, kKeep).verdict, Wholeness::kOpenForWriting);
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ::close(writer);
  EXPECT_EQ(lookAtClosedFile(path, false, kKeep).verdict, Wholeness::kWhole);
  ::close(reader);
}

TEST(ClosedFile, WhatTheContentCheckRefusesIsNotWhole) {
  TempDir dir;
  testing::WriteFile(dir / "target.json", "{}");
  ASSERT_EQ(::symlink((dir / "target.json").c_str(), (dir / "link.json").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "dir.json").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0644), 0);
  for (const char* name : {"link.json", "dir.json", "fifo.json", "gone.json"}) {
    EXPECT_EQ(lookAtClosedFile(dir / name, false, kKeep).verdict, Wholeness::kNotWhole) << name;
  }
}

}  // namespace
}  // namespace tavel
