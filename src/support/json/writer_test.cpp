/*
 * Pins down the exact text the writer produces, then checks it against the reader. Tables of input
 * and expected output cover numbers, escapes and invalid UTF-8 one value at a time; later tests
 * write whole trees. The round-trip tests go through Parse in both directions: text that must come
 * back unchanged, and doubles that must come back with the same bits.
 */
#include "support/json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "support/json/reader.h"

namespace tavel::json {
namespace {

using namespace std::string_literals;

std::string Number(double d) {
  std::string out;
  AppendNumber(out, d);
  return out;
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

TEST(JsonWriter, NumbersInShortestPlainOrExponentForm) {
  struct Case {
    double value;
    std::string written;
  };
  // The rows reach each layout in AppendNumber: 0.1 needs zeros after the point, 7.5 a point
  // between its digits, 1e20 zeros at the end, and 1e21 the exponent form. 9223372036854775807.0
  // is stored as 2^63, whose shortest digits are 9223372036854776; three zeros bring it back to 19
  // places.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {17, "17"},
      {-17, "-17"},
      {7.5, "7.5"},
      {7.50, "7.5"},
      {1.0, "1"},
      {100, "100"},
      {0.1, "0.1"},
      {50.1234567, "50.1234567"},
      {-8.7654321, "-8.7654321"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {9007199254740992.0, "9007199254740992"},
      {9223372036854775807.0, "9223372036854776000"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {999999999999999868928.0, "999999999999999900000"},  // largest double below 1e21
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e100, "1e+100"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-5, "0.00001"},
      {0.000999, "0.000999"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},  // largest double below 1e-6
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-std::numeric_limits<double>::denorm_min(), "-5e-324"},
  };
  for (const Case& c : cases) EXPECT_EQ(Number(c.value), c.written) << c.written;
}

TEST(JsonWriter, NonFiniteNumbersAreWrittenAsNull) {
  EXPECT_EQ(Number(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(Number(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(Number(std::numeric_limits<double>::quiet_NaN()), "null");
}

TEST(JsonWriter, StringsEscapeExactlyTheTable) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0"s, R"("\u0000")"},
      {"\x01\x1b\x1f", R"("\u0001\u001b\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"a<b & c>d", R"("a\u003cb \u0026 c\u003ed")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"/", R"("/")"},       // solidus stays raw
      {"\x7f", "\"\x7f\""},  // so does DEL
      {"'", R"("'")"},
      {"Hauptstra\u00dfe \u20ac \U0001F692 \uFFFD",
       "\"Hauptstra\u00dfe \u20ac \U0001F692 \uFFFD\""},
      {"\u2027\u202a", "\"\u2027\u202a\""},  // neighbours of the escaped separators stay raw
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.text), c.written) << c.written;
}

TEST(JsonWriter, EachInvalidUtf8ByteIsWrittenAsReplacementEscape) {
  struct Case {
    std::string text;
    std::string written;
  };
  // A broken sequence must not swallow what follows it: in the row ending in '<', both bad bytes
  // are replaced and the '<' still gets its own escape. In the last row the complete four-byte
  // character stays raw and only the stray 0x80 after it is replaced.
  const Case cases[] = {
      {"\xFF", R"("\ufffd")"},
      {"a\xE9z", R"("a\ufffdz")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong
      {"\xE2\x80", R"("\ufffd\ufffd")"},            // truncated at the end
      {"\xE2\x80<", R"("\ufffd\ufffd\u003c")"},
      {"\xF0\x9F\x9A\x92\x80", "\"\U0001F692\\ufffd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.text), c.written) << c.written;
}

TEST(JsonWriter, AppendsToWhatIsAlreadyThere) {
  std::string out = "x=";
  AppendQuoted(out, "<");
  AppendNumber(out, 1.5);
  // The append functions put no separator between calls, so the string stands directly against 1.5
  // and the array; a caller building a list writes its own commas.
  AppendValue(out, Value(Array{true, nullptr}));
  EXPECT_EQ(out, R"(x="\u003c"1.5[true,null])");
}

TEST(JsonWriter, CompactWithMembersInByteOrder) {
  // The members are given out of order and the map sorts them by byte: the empty name first, Z
  // (0x5A) before e (0x65) and z (0x7A), and é last because it starts with 0xC3. The name < sorts
  // by its raw byte 0x3C; sorted by its escape, which starts with a backslash (0x5C), it would
  // come after Z.
  const Value value = Object{
      {"b", Array{1, "two", Object{}, Array{}, false, nullptr}},
      {"a", Object{{"z", 1}, {"Z", 2}, {"\u00e9", 3}, {"e", 4}, {"<", 5}}},
      {"", true},
  };
  EXPECT_EQ(Write(value),
            R"({"":true,"a":{"\u003c":5,"Z":2,"e":4,"z":1,"é":3},"b":[1,"two",{},[],false,null]})");
}

TEST(JsonWriter, IncidentBodiesReadAndWriteBackUnchanged) {
  // A body can only survive unchanged if it is already in the writer's form: names sorted, no
  // white space between tokens, < > & escaped and numbers at their shortest. A new body must keep
  // to that. The longitude "8,6821" is a string and must stay one.
  const std::string bodies[] = {
      R"~({"incidentCategory":"B 3","incidentDescription":"Rauch aus Fenster \u003c2. OG\u003e )~"
      R"~(\u0026 Person vermisst","incidentId":"F0815 2024-05-17","incidentInformed":[{"department":)~"
      R"~("Löschzug Nord","informedAt":"2024-05-17T14:33:05+02:00","vehicles":["HLF 20 (HLF)",)~"
      R"~("DLK 23/12"]},{"department":"Löschzug Süd","informedAt":null,"vehicles":null}],)~"
      R"~("incidentLatitude":50.1234567,"incidentLocation":"Hauptstraße 5, Musterstadt",)~"
      R"~("incidentLongitude":8.7654321,"incidentStart":"2024-05-17T14:32:10+02:00",)~"
      R"~("incidentTitle":"B 3 Wohnungsbrand"})~",
      R"~({"incidentCategory":null,"incidentId":"B77","incidentLatitude":50.1,)~"
      R"~("incidentLongitude":"8,6821","incidentStart":"2024-06-01 09:15:00",)~"
      R"~("incidentTitle":"Brand Gartenlaube"})~",
  };
  for (const std::string& body : bodies) {
    Result<Value> value = Parse(body);
    // An ASSERT rather than an EXPECT, so the test stops before a failed result is dereferenced.
    ASSERT_TRUE(value.ok()) << value.error().text();
    EXPECT_EQ(Write(*value), body);
  }
}

TEST(JsonWriter, NumbersAsWrittenInDocumentsComeOutNormalised) {
  // The spelling of a number is lost in reading, since only the double is kept: 1e2 comes out as
  // 100 and 12e-1 as 1.2, while 0.0000001 is below 1e-6 and turns to exponent form. The sign of -0
  // has to survive the reader as well.
  Result<Value> value = Parse(R"([7.50, 1.0, 1e2, -0, 0.0000001, 1E21, 12e-1, 0.000001])");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(Write(*value), "[7.5,1,100,-0,1e-7,1e+21,1.2,0.000001]");
}

// Random doubles of every magnitude, written and read back, must keep every bit; the written
// text must also read back exactly through an independent converter (std::from_chars).
TEST(JsonWriter, NumbersReadBackBitIdentical) {
  // The fixed seed makes a failure repeatable. The raw bit patterns are the same with every
  // standard library, but the distribution's algorithm is left open by the standard, so the
  // everyday values may differ.
  std::mt19937_64 random(20240517);
  std::uniform_real_distribution<double> everyday(-1e6, 1e6);
  std::vector<double> numbers;
  std::string document;
  for (int batch = 0; batch < 200; ++batch) {
    // Raw bit patterns (all magnitudes, subnormals included) alternate with everyday values.
    numbers.clear();
    // Even slots take an everyday value and odd slots a raw bit pattern. A pattern that is
    // infinite or NaN is dropped without changing the count, so the same slot is tried again; it
    // would be written as null and could not read back as a number.
    while (numbers.size() < 1000) {
      const double d = numbers.size() % 2 ? std::bit_cast<double>(random()) : everyday(random);
      if (std::isfinite(d)) numbers.push_back(d);
    }
    document = "[";
    for (double d : numbers) {
      // Marks where this number begins, so that the conversion below sees it alone and not the
      // ones before it.
      const std::size_t start = document.size();
      AppendNumber(document, d);
      double back = 0;
      std::from_chars(document.data() + start, document.data() + document.size(), back);
      // Comparing bits is stricter than comparing doubles, which would let 0 pass for -0.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d))
          << document.substr(start);
      document.push_back(',');
    }
    // Every number left a comma behind it; the last comma becomes the closing bracket, which
    // relies on the batch not being empty.
    document.back() = ']';
    Result<Value> value = Parse(document);
    ASSERT_TRUE(value.ok()) << value.error().text();
    const Array& read = value->as_array();
    // The sizes must agree before the loop below uses one index for both lists.
    ASSERT_EQ(read.size(), numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(read[i].as_number()),
                std::bit_cast<std::uint64_t>(numbers[i]))
          << Number(numbers[i]);
    }
  }
}

TEST(JsonWriter, DeepestReadableDocumentWritesBack) {
  // The innermost array is empty and is written as [] at once; the other kMaxDepth - 1 closing
  // brackets all come from a single run of the closing loop in AppendValue.
  const std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  Result<Value> value = Parse(deep);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(Write(*value), deep);
}

}  // namespace
}  // namespace tavel::json
