/*
 * Checks RecordedBody at and around its limit, with the body's full length known, larger than what
 * was read, or unknown.
 */
#include "upload/http_error.h"

#include <gtest/gtest.h>

namespace tavel {
namespace {

TEST(RecordedBodyTest, ShowsAShortBodyWholeAndTheStartOfALongOne) {
  const std::string k4(kRecordedBody, 'e');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string body;
    // Given apart from the body, as when reading stopped early: 8192 bytes held of 200000000 leave
    // 200000000 - 4096 = 199995904 not shown, counted from the cut and not from what was read.
    std::int64_t length;
    std::string recorded;
  } cases[] = {
      {"no such unit", 12, "no such unit"},
      {"", 0, ""},
      {k4, 4096, k4},
      {k4 + "x", 4097, k4 + " ... (1 more bytes not shown)"},
      {k4 + k4, 200000000, k4 + " ... (199995904 more bytes not shown)"},
      {k4 + k4, -1,
       k4 + " ... (more than 4096 more bytes not shown; the rest of the answer was not read)"},
      // Never half a character: the cut moves back to the character's start.
      {std::string(4095, 'e') + euro, 4098,
       std::string(4095, 'e') + " ... (3 more bytes not shown)"},
      {std::string(4093, 'e') + euro, 4096, std::string(4093, 'e') + euro},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecordedBody(HTTPError(500, c.body, c.length)), c.recorded) << c.length;
  }
}

}  // namespace
}  // namespace tavel
