#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavel::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// One step of UTF-8 decoding at `pos`. A byte that does not start a valid,
// shortest-form sequence of a scalar value decodes as {U+FFFD, 1, false}.
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Decoded DecodeUtf8(std::string_view text, std::size_t pos);
void AppendUtf8(std::string& out, char32_t cp);
bool IsValidUtf8(std::string_view text);
// Each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);

// Simple (one-to-one) case mappings of the Unicode character database.
// Bytes that are not valid UTF-8 pass through unchanged.
char32_t SimpleLower(char32_t cp);
char32_t SimpleUpper(char32_t cp);
std::string SimpleLower(std::string_view text);
std::string SimpleUpper(std::string_view text);

// The White_Space property.
bool IsWhiteSpace(char32_t cp);
// Removes leading and trailing White_Space characters.
std::string_view TrimWhiteSpace(std::string_view text);

// Printable: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrintable(char32_t cp);

}  // namespace tavel::unicode
