#include "support/edit_distance.h"

#include <gtest/gtest.h>

namespace tavel {
namespace {

TEST(EditDistance, CountsInsertionsDeletionsSubstitutionsAndSwaps) {
  const struct {
    std::string_view a, b;
    std::size_t distance;
  } cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"pdfdir", "pdfdir", 0},
      {"pdfdr", "pdfdir", 1},    // one left out
      {"pdfdirs", "pdfdir", 1},  // one too many
      {"pdfdor", "pdfdir", 1},   // one wrong
      {"pdfdri", "pdfdir", 1},   // two swapped
      {"ab", "ba", 1},
      {"ca", "abc", 3},  // no byte is edited twice
      {"quarantine", "quarantinedir", 3},
      {"kitten", "sitting", 3},
      {"apiurl", "apikey", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.distance) << c.a << " -> " << c.b;
    EXPECT_EQ(EditDistance(c.b, c.a), c.distance) << c.b << " -> " << c.a;
  }
}

}  // namespace
}  // namespace tavel
