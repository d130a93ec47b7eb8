#include "support/unicode.h"

#include <gtest/gtest.h>

#include <random>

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
  // Invalid bytes are never white space, also next to the end.
  EXPECT_EQ(TrimWhiteSpace("x\xE2\x80 \xC2\xA0"), "x\xE2\x80");
  EXPECT_EQ(TrimWhiteSpace("x\x80\xA0"), "x\x80\xA0");
  EXPECT_EQ(TrimWhiteSpace("\xA0 "), "\xA0");
  EXPECT_EQ(TrimWhiteSpace(" \xE3\x80\x80x\xE3\x80\x80"), "x");
}

// Trimming from the end finds the same end as decoding the whole text
// forwards, on texts mixed from white space, letters and broken sequences.
TEST(Unicode, TrimFindsTheEndThatDecodingForwardsFinds) {
  auto forwardEnd = [](std::string_view text) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
      const Decoded d = DecodeUtf8(text, i);
      i += d.len;
      if (!d.valid || !IsWhiteSpace(d.cp)) end = i;
    }
    return end;
  };
  const std::string_view pieces[] = {" ",    "\t",   "x",    "\u00A0",   "\u3000", "\u2028",
                                     "\xC2", "\xA0", "\x80", "\xE3\x80", "\xE2",   "\xF0\x9F"};
  std::mt19937 random(7);
  for (int n = 0; n < 20000; ++n) {
    std::string text = "x";
    for (int k = random() % 8; k > 0; --k) text += pieces[random() % std::size(pieces)];
    const std::string_view trimmed = TrimWhiteSpace(text);
    ASSERT_EQ(trimmed.data() + trimmed.size() - text.data(), forwardEnd(text)) << text;
  }
}

}  // namespace
}  // namespace tavel::unicode
