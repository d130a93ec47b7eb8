// The reader against an independent one (nlohmann-json, used by this test only) on documents
// that both must accept: the same tree, every number bit for bit.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "support/files.h"
#include "support/json/reader.h"

namespace tavel::json {
namespace {

using Other = nlohmann::json;

// With exceptions off, nlohmann reports rejected input as a discarded value, which becomes nullopt
// here. A caller can then set has_value() against the ok() of Parse without catching anything.
std::optional<Other> ParseOther(const std::string& text) {
  Other other = Other::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (other.is_discarded()) return std::nullopt;
  return other;
}

// Empty when `ours` and `other` hold the same tree, else where they first differ.
std::string Difference(const Value& ours, const Other& other, const std::string& path = "$") {
  // The other tree picks the case, so a value of ours of another kind fails inside that case. The
  // path grows with each recursion, as in "$.k1[2]", and the first difference found ends the walk.
  switch (other.type()) {
    case Other::value_t::null:
      return ours.is_null() ? "" : path + ": expected null";
    case Other::value_t::boolean:
      return ours.is_bool() && ours.as_bool() == other.get<bool>() ? "" : path + ": boolean";
    case Other::value_t::number_integer:
    case Other::value_t::number_unsigned: {
      // Integers that fit 64 bits are exact there; one rounding to double must give our value.
      // The other reader has no negative zero among its integers, so zeros compare by value.
      const double expected = other.is_number_unsigned()
                                  ? static_cast<double>(other.get<std::uint64_t>())
                                  : static_cast<double>(other.get<std::int64_t>());
      // Traced with 9007199254740993: the 64-bit integer holds it exactly, the cast rounds it to
      // 9007199254740992, and our value must have the same bits.
      const bool same =
          ours.is_number() && (expected == 0 ? ours.as_number() == 0
                                             : std::bit_cast<std::uint64_t>(ours.as_number()) ==
                                                   std::bit_cast<std::uint64_t>(expected));
      return same ? "" : path + ": integer " + other.dump();
    }
    case Other::value_t::number_float: {
      // Bits rather than ==, because == would let 0.0 pass for -0.0.
      const bool same = ours.is_number() && std::bit_cast<std::uint64_t>(ours.as_number()) ==
                                                std::bit_cast<std::uint64_t>(other.get<double>());
      return same ? "" : path + ": number " + other.dump();
    }
    case Other::value_t::string:
      return ours.is_string() && ours.as_string() == other.get_ref<const std::string&>()
                 ? ""
                 : path + ": string";
    case Other::value_t::array: {
      // The size check comes first so that the indexing below stays in range for both arrays.
      if (!ours.is_array() || ours.as_array().size() != other.size()) return path + ": array";
      for (std::size_t i = 0; i < other.size(); ++i) {
        std::string d =
            Difference(ours.as_array()[i], other[i], path + "[" + std::to_string(i) + "]");
        if (!d.empty()) return d;
      }
      return "";
    }
    case Other::value_t::object: {
      // Equal sizes, together with every name of the other object being found in ours, prove that
      // the name sets are the same, so no second loop over our members is needed.
      if (!ours.is_object() || ours.as_object().size() != other.size()) return path + ": object";
      for (const auto& [name, member] : other.items()) {
        const auto it = ours.as_object().find(name);
        if (it == ours.as_object().end()) return path + ": missing member " + name;
        std::string d = Difference(it->second, member, path + "." + name);
        if (!d.empty()) return d;
      }
      return "";
    }
    // Reached by kinds that JSON text does not produce, such as nlohmann's binary values.
    default:
      return path + ": unexpected kind";
  }
}

// Random well-formed documents in the part of JSON where both readers must agree: valid UTF-8,
// escapes of every kind including surrogate pairs, numbers of every shape, random white space.
class DocumentGenerator {
 public:
  // A fixed seed makes a failure repeatable: the whole document sequence follows from it and from
  // the order of the Pick calls. Adding or moving one Pick changes all that comes after it.
  explicit DocumentGenerator(std::uint64_t seed) : random_(seed) {}

  std::string Document() {
    std::string text;
    Space(text);
    AppendValue(text, 0);
    Space(text);
    return text;
  }

 private:
  // Yields 0 to below - 1, since the distribution includes both ends; below must be at least 1.
  // The standard fixes the engine's output but not the distribution's, so another standard library
  // may generate other documents from the same seed.
  int Pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }

  void Space(std::string& text) {
    static constexpr char kSpace[] = {' ', '\t', '\n', '\r'};
    // Three calls in four add nothing; the rest add up to two characters.
    for (int n = Pick(4) == 0 ? Pick(3) : 0; n > 0; --n) text += kSpace[Pick(4)];
  }

  void Digits(std::string& text, int count, bool leading_zero_allowed) {
    for (int i = 0; i < count; ++i) {
      // Without a leading zero the first digit is 1 + Pick(9), that is 1 to 9; later digits may be
      // anything.
      text += static_cast<char>('0' + (i == 0 && !leading_zero_allowed ? 1 + Pick(9) : Pick(10)));
    }
  }

  void Number(std::string& text) {
    if (Pick(2)) text += '-';
    // JSON forbids further integer digits after a leading 0, so a zero integer part is written
    // alone.
    if (Pick(5) == 0) {
      text += '0';
    } else {
      // Usually 1 to 8 digits, sometimes up to 25. The long ones exceed 64 bits, which takes the
      // comparison from the integer cases of Difference to the floating-point one.
      Digits(text, 1 + Pick(Pick(4) == 0 ? 25 : 8), false);
    }
    if (Pick(2)) {
      text += '.';
      Digits(text, 1 + Pick(Pick(4) == 0 ? 25 : 6), true);
    }
    if (Pick(3) == 0) {
      text += Pick(2) ? 'e' : 'E';
      // 0 gives '-', 1 gives '+', and 2 leaves the exponent unsigned.
      if (const int sign = Pick(3); sign < 2) text += sign ? '+' : '-';
      // Up to three digits, leading zeros included, so exponents such as 999 occur. These are what
      // produces the out-of-range numbers that both readers must reject.
      Digits(text, 1 + Pick(3), true);
    }
  }

  void Hex4(std::string& text, unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdefABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (unit >> shift) & 0xF;
      // Either case of hex letter.
      text += digit >= 10 && Pick(2) ? kHex[digit + 6] : kHex[digit];
    }
  }

  void String(std::string& text) {
    text += '"';
    for (int n = Pick(12); n > 0; --n) {
      switch (Pick(9)) {
        case 0:
        case 1: {
          static constexpr const char* kEscapes[] = {"\\\"", "\\\\", "\\/", "\\b",
                                                     "\\f",  "\\n",  "\\r", "\\t"};
          text += kEscapes[Pick(8)];
          break;
        }
        case 2: {  // \u escape of a code point outside the surrogate range
          unsigned unit = static_cast<unsigned>(Pick(0x10000));
          // Moves D800..DFFF down onto D000..D7FF, so that a lone surrogate is never written here.
          if (unit >= 0xD800 && unit <= 0xDFFF) unit -= 0x800;
          text += "\\u";
          Hex4(text, unit);
          break;
        }
        case 3: {  // surrogate pair
          text += "\\u";
          Hex4(text, 0xD800 + static_cast<unsigned>(Pick(0x400)));
          text += "\\u";
          Hex4(text, 0xDC00 + static_cast<unsigned>(Pick(0x400)));
          break;
        }
        case 4: {  // raw UTF-8 of one to four bytes
          static constexpr const char* kRaw[] = {"\xC3\xA9",     "\xE2\x82\xAC", "\xF0\x9F\x9A\x92",
                                                 "\xE2\x80\xA8", "\x7F",         "\xEF\xBF\xBD"};
          text += kRaw[Pick(6)];
          break;
        }
        default:  // printable ASCII other than the quote and the backslash
          // Covers 0x20 to 0x7E; a quote would end the string early and a backslash would start an
          // escape, so both are replaced.
          text += static_cast<char>(' ' + Pick(95));
          if (text.back() == '"' || text.back() == '\\') text.back() = 'q';
      }
    }
    text += '"';
  }

  void AppendValue(std::string& text, int depth) {
    // From depth 6 on only kinds 0 to 4, the scalars, can be picked. This ends the recursion and
    // limits a document to six nested containers, far below kMaxDepth.
    const int kind = depth >= 6 ? Pick(5) : Pick(8);
    switch (kind) {
      case 0:
        text += "null";
        break;
      case 1:
        text += Pick(2) ? "true" : "false";
        break;
      case 2:
      case 3:
        Number(text);
        break;
      case 4:
        String(text);
        break;
      case 5:
      case 6: {
        text += '[';
        for (int n = Pick(5), i = 0; i < n; ++i) {
          if (i > 0) text += ',';
          Space(text);
          AppendValue(text, depth + 1);
          Space(text);
        }
        text += ']';
        break;
      }
      default: {
        text += '{';
        for (int n = Pick(5), i = 0; i < n; ++i) {
          if (i > 0) text += ',';
          Space(text);
          // Few distinct names, so that duplicates occur.
          text += "\"k" + std::to_string(Pick(4)) + "\"";
          Space(text);
          text += ':';
          Space(text);
          AppendValue(text, depth + 1);
          Space(text);
        }
        text += '}';
      }
    }
  }

  std::mt19937_64 random_;
};

TEST(JsonDifferential, YesCorpusReadsAsTheOtherReaderReadsIt) {
  const std::string dir = std::string(TAVEL_TESTDATA_DIR) + "/jsontestsuite/test_parsing";
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("y_")) continue;
    Result<std::string> text = ReadFile(entry.path().string());
    ASSERT_TRUE(text.ok());
    const Result<Value> ours = Parse(*text);
    const std::optional<Other> other = ParseOther(*text);
    ASSERT_TRUE(ours.ok()) << name;
    ASSERT_TRUE(other.has_value()) << name;
    EXPECT_EQ(Difference(*ours, *other), "") << name;
    ++compared;
  }
  // Without a minimum, an incomplete corpus would pass while comparing little or nothing.
  EXPECT_GT(compared, 90);
}

TEST(JsonDifferential, GeneratedDocumentsReadAsTheOtherReaderReadsThem) {
  DocumentGenerator generator(8259);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = generator.Document();
    const Result<Value> ours = Parse(text);
    const std::optional<Other> other = ParseOther(text);
    // Both reject only numbers beyond the range of a double.
    ASSERT_EQ(ours.ok(), other.has_value()) << text << "\n"
                                            << (ours.ok() ? "" : ours.error().text());
    // A rejection both agree on still has to be for range; any other error text would mean that
    // the generator wrote malformed JSON.
    if (!ours.ok()) {
      EXPECT_NE(ours.error().text().find("out of range"), std::string::npos) << text;
      continue;
    }
    ASSERT_EQ(Difference(*ours, *other), "") << text;
    ++accepted;
  }
  // At least nine in ten documents must reach the tree comparison, or the agreement would rest
  // mostly on rejections.
  EXPECT_GT(accepted, 2700);
}

}  // namespace
}  // namespace tavel::json
