#include "support/unicode.h"

#include <gtest/gtest.h>

namespace tavel::unicode {
namespace {

TEST(Unicode, SimpleCaseMappingsArePerCodePoint) {
  EXPECT_EQ(SimpleLower("ÄRZTE"), "ärzte");
  EXPECT_EQ(SimpleLower("\u0130"), "i");
  EXPECT_EQ(SimpleLower("\u212A"), "k");
  EXPECT_EQ(SimpleUpper("straße"), "STRAßE");
  EXPECT_EQ(SimpleUpper("\u017Fon"), "SON");
}

TEST(Unicode, InvalidBytesDecodeOneAtATime) {
  EXPECT_EQ(ToValidUtf8("a\xC3\x28z"), "a\uFFFD(z");
  EXPECT_EQ(ToValidUtf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");            // encoded surrogate
  EXPECT_EQ(ToValidUtf8("\xF0\x82\x82\xAC"), "\uFFFD\uFFFD\uFFFD\uFFFD");  // overlong
  EXPECT_TRUE(IsValidUtf8("Löschzug \U0001F692"));
}

TEST(Unicode, TrimUsesWhiteSpaceProperty) {
  EXPECT_EQ(TrimWhiteSpace("\u00A0\u2003 x y\t\u3000\u0085"), "x y");
  EXPECT_EQ(TrimWhiteSpace("\u200Bx"), "\u200Bx");  // zero width space is not White_Space
  EXPECT_EQ(TrimWhiteSpace(" \n "), "");
}

}  // namespace
}  // namespace tavel::unicode
