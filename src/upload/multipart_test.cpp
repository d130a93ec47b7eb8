/*
 * Pins the upload body byte for byte, so a change in the framing a server would see fails here.
 * The parsing, escaping and framing helpers get literal input, while buildMultipartBody runs on
 * files in a temporary directory. Its boundary is random, so the expected body is assembled again
 * with the boundary read from the returned content type.
 */
#include "upload/multipart.h"

#include <gtest/gtest.h>

#include "upload/upload_testutil.h"

namespace tavel {
namespace {

TEST(ParsePdfFilename, TakesTheIdFromTheName) {
  struct Case {
    // "2024-0815_1_report.PDF" is cut at its last underscore, so "_1" stays in the identifier.
    // "_x.pdf" has nothing before the underscore and gives an empty identifier, not an error.
    std::string_view path, id;
  } cases[] = {
      {"/data/pdf/E-2024-17_Alarm.pdf", "E 2024 17"},
      {"/data/pdf/2024-0815_1_report.PDF", "2024 0815_1"},
      {"/data/pdf/Unit-42.pdf", "Unit 42"},
      {"/data/pdf/plain.pdf", "plain"},
      {"/data/pdf/a.b-c.pdf", "a.b c"},
      {"/data/pdf/_x.pdf", ""},
      {"/data/pdf/.pdf", ""},
      {"noext", "noext"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePdfFilename(c.path), c.id) << c.path;
}

TEST(MultipartBody, BytesFollowTheFraming) {
  const std::string b(60, 'b');
  // The content ends in its own CR LF, so two stand before the closing delimiter: the first is
  // file data, the second belongs to the delimiter.
  EXPECT_EQ(assembleMultipartBody(b, "E 1", "E-1_a.pdf", "%PDF\r\n"),
            "--" + b + "\r\n" +
                "Content-Disposition: form-data; name=\"incidentId\"\r\n"
                "\r\n"
                "E 1\r\n"
                "--" +
                b + "\r\n" +
                "Content-Disposition: form-data; name=\"file\"; filename=\"E-1_a.pdf\"\r\n"
                "Content-Type: application/octet-stream\r\n"
                "\r\n"
                "%PDF\r\n\r\n"
                "--" +
                b + "--\r\n");
}

TEST(MultipartBody, EscapesOnlyTheQuotedFileName) {
  EXPECT_EQ(escapeQuotedParameter("a\"b\\c\rd\ne\xC3\xA4.pdf"), "a\\\"b\\\\c%0Dd%0Ae\xC3\xA4.pdf");
  testing::TempDir dir;
  const std::string path = dir.Write("x\"y\\z\n_q.pdf", "pdf");
  const std::string body = buildMultipartBody(path).value().body;
  EXPECT_NE(body.find("\r\n\r\nx\"y\\z\n\r\n--"), std::string::npos);  // the id unescaped
  EXPECT_NE(body.find("filename=\"x\\\"y\\\\z%0A_q.pdf\"\r\n"), std::string::npos);
}

TEST(MultipartBody, EachBuildHasAFreshBoundary) {
  testing::TempDir dir;
  // The explicit length 15 (8 + NUL + 6) keeps the bytes after the NUL; a plain literal would stop
  // at 8.
  const std::string path = dir.Write("E-7_A.pdf", std::string("%PDF-1.7\0binary", 15));
  const MultipartBody one = buildMultipartBody(path).value();
  const MultipartBody two = buildMultipartBody(path).value();
  const std::string b1 = one.contentType.substr(one.contentType.find('=') + 1);
  const std::string b2 = two.contentType.substr(two.contentType.find('=') + 1);
  EXPECT_EQ(one.contentType, "multipart/form-data; boundary=" + b1);
  EXPECT_EQ(b1.size(), 60u);
  EXPECT_EQ(b1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(b1, b2);
  EXPECT_EQ(one.body,
            assembleMultipartBody(b1, "E 7", "E-7_A.pdf", std::string("%PDF-1.7\0binary", 15)));
  EXPECT_EQ(two.body,
            assembleMultipartBody(b2, "E 7", "E-7_A.pdf", std::string("%PDF-1.7\0binary", 15)));
}

TEST(MultipartBody, UnreadableFilesGiveTheOpenError) {
  testing::TempDir dir;
  EXPECT_EQ(buildMultipartBody(dir.path() + "/gone.pdf").error().text(),
            "open " + dir.path() + "/gone.pdf: no such file or directory");
  // The link's target exists, so the error can only come from the link itself.
  const std::string secret = dir.Write("secret", "root only");
  ASSERT_EQ(symlink(secret.c_str(), (dir.path() + "/link.pdf").c_str()), 0);
  EXPECT_EQ(buildMultipartBody(dir.path() + "/link.pdf").error().text(),
            "open " + dir.path() + "/link.pdf: is a symbolic link, not followed");
}

}  // namespace
}  // namespace tavel
