/*
 * Decodes, checks, repairs, trims and case-maps UTF-8 text one code point at a time. DecodeUtf8 is
 * the base: the functions that take whole text step by its `len`, which is at least 1, and look at
 * `valid` to decide what a broken byte means for them. AppendUtf8 is the way back to bytes.
 * Character categories and case mappings beyond ASCII come from utf8proc.
 */
#include "support/unicode.h"

#include <utf8proc.h>

namespace tavel::unicode {

// `pos` must be below text.size(): the first byte is read without a check.
Decoded DecodeUtf8(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // Lead bytes C0 and C1 could only start overlong forms, F5 and up would pass U+10FFFF, and 80 to
  // BF are continuation bytes; these all end in the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    // The mask keeps the lead byte's payload bits, and `min` is the smallest code point that needs
    // this length. E2 82 AC starts as 0x2, becomes 0x82 and then 0x20AC.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1, false};
  }
  // A sequence cut off by the end of the text costs only its lead byte; the bytes after it are
  // decoded on their own.
  if (pos + len > text.size()) return {kReplacement, 1, false};
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    // Length 1, not i, so the byte that broke the sequence is looked at again: C3 28 gives U+FFFD
    // and then "(".
    if ((b & 0xC0) != 0x80) return {kReplacement, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Well-formed bits can still be wrong: F0 82 82 AC yields 0x20AC, below the four-byte minimum,
  // and ED A0 80 yields the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {kReplacement, 1, false};
  }
  return {cp, len, true};
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so what is appended is valid for any
  // `cp`.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC splits into 0x2, 0x02 and 0x2C, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = DecodeUtf8(text, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  // Only a first guess: a broken byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = DecodeUtf8(text, i);
    if (d.valid) {
      out.append(text.substr(i, d.len));
    } else {
      AppendUtf8(out, kReplacement);
    }
    i += d.len;
  }
  return out;
}

char32_t SimpleLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

char32_t SimpleUpper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  // utf8proc maps ß to U+1E9E, but the character database gives ß no simple
  // upper-case mapping.
  if (cp == 0xDF) return cp;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

namespace {

// Applies `map` to each valid code point. The byte length may change: U+212A takes three bytes,
// its lower case "k" one.
template <typename Map>
std::string MapCodePoints(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = DecodeUtf8(text, i);
    if (d.valid) {
      AppendUtf8(out, map(d.cp));
    } else {
      // Copied raw, so text that was invalid stays invalid here, unlike in ToValidUtf8.
      out.push_back(text[i]);
    }
    i += d.len;
  }
  return out;
}

}  // namespace

std::string SimpleLower(std::string_view text) {
  // The lambda picks the char32_t overload; the bare name would be ambiguous as a template
  // argument.
  return MapCodePoints(text, [](char32_t cp) { return SimpleLower(cp); });
}

std::string SimpleUpper(std::string_view text) {
  return MapCodePoints(text, [](char32_t cp) { return SimpleUpper(cp); });
}

bool IsWhiteSpace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  // U+0085 has the White_Space property but is a control character by category, so the switch
  // below would miss it.
  if (cp == 0x85) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

std::string_view TrimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = DecodeUtf8(text, begin);
    if (!d.valid || !IsWhiteSpace(d.cp)) break;
    begin += d.len;
  }
  // From the end backwards, so that a document is not decoded whole to
  // find out that it ends in "}". A character starts at the last byte
  // that is not a continuation byte; an invalid byte is never white space,
  // and DecodeUtf8 never lets an invalid sequence swallow a lead byte, so
  // this finds the same end as decoding forwards would.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Four bytes is the longest sequence, so a long run of continuation bytes is not walked back
    // in full.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Decoded d = DecodeUtf8(text, start);
    // A valid character that stops short of `end` has stray continuation bytes behind it: in
    // "x\x80" the step lands on "x" with length 1, and the end stays.
    if (!d.valid || start + d.len != end || !IsWhiteSpace(d.cp)) break;
    end = start;
  }
  // A view into `text`, which must outlive it.
  return text.substr(begin, end - begin);
}

bool IsPrintable(char32_t cp) {
  // U+0020 is a space separator, a category left out below so that other spaces do not count as
  // printable.
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace tavel::unicode
