#include "support/json/reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/json/writer.h"

namespace tavel::json {
namespace {

using namespace std::string_literals;

// Tells 0.0 from -0.0, which compare equal with ==.
std::uint64_t Bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// For input that must be accepted. A rejection is recorded as a failure, yet the caller goes on
// with a default Value, so one bad table entry does not hide the ones after it.
Value Read(std::string_view text) {
  Result<Value> value = Parse(text);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that has to return one. The streamed text is evaluated only when the
  // check fails, so error() is not asked of a good result.
  EXPECT_TRUE(value.ok()) << "rejected " << testing::PrintToString(std::string(text)) << ": "
                          << value.error().text();
  return value.ok() ? std::move(value).value() : Value();
}

// Wrongly accepted input gives "accepted as ..." with the value written out. It cannot equal an
// expected error, and the failure shows what the reader made of the text.
std::string ErrorOf(std::string_view text) {
  Result<Value> value = Parse(text);
  return value.ok() ? "accepted as " + Write(*value) : value.error().text();
}

// The decoded string of a one-string document.
std::string StringOf(std::string_view text) {
  const Value value = Read(text);
  // The marker keeps a document of another kind from passing as an empty string.
  return value.is_string() ? value.as_string() : "<not a string>";
}

// Builds the expected text for input in which every byte is invalid: three encoded surrogates of
// three bytes each need nine replacement characters.
std::string Replacements(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "\uFFFD";
  return text;
}

// `depth` containers, one inside the other, around `inner`.
std::string Nested(int depth, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
  // For example, depth 2 with open {"a":[ and close ]} around 7 gives {"a":[{"a":[7]}]}. Such a
  // pair counts as two levels of nesting for each step of `depth`.
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// One document with each kind of value, empty containers and an empty string included, checked as
// a whole tree.
TEST(JsonReader, ReadsEveryKindOfValue) {
  const Value value = Read(R"( {"a": [1, -2.5, "x", true, false, null, {}, []], "b": {"c": ""}} )");
  const Value expected = Object{{"a", Array{1, -2.5, "x", true, false, nullptr, Object{}, Array{}}},
                                {"b", Object{{"c", ""}}}};
  EXPECT_EQ(value, expected);
}

TEST(JsonReader, ScalarsAtTopLevel) {
  EXPECT_EQ(Read("null"), Value(nullptr));
  EXPECT_EQ(Read(" \t\r\n7\n"), Value(7));
  EXPECT_EQ(Read(R"("s")"), Value("s"));
  EXPECT_EQ(Read("false"), Value(false));
}

// The later member replaces the earlier one outright: an object followed by null leaves null, with
// nothing merged and the member not removed.
TEST(JsonReader, LaterDuplicateMemberWins) {
  EXPECT_EQ(Read(R"({"a":1,"b":2,"a":3})"), Value(Object{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(Read(R"({"a":{"x":1},"a":null})"), Value(Object{{"a", nullptr}}));
}

TEST(JsonReader, MemberNamesAreCompareByBytes) {
  const Value value = Read(R"({"A":1,"a":2,"\u0061":3})");
  EXPECT_EQ(value, Value(Object{{"A", 1}, {"a", 3}}));
}

TEST(JsonReader, StringEscapesDecode) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  // Raw literals hand the escapes to the reader as written, while ordinary ones put the bytes
  // themselves into the text. The s suffix on the expected "a\0b" keeps the length; without it the
  // string would stop at the NUL.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\u00e9\u20ac"},
      {R"("\ud83d\ude92")", "\U0001F692"},  // surrogate pair
      {R"("\uD834\uDD1E")", "\U0001D11E"},  // upper-case hex
      {R"("a\u0000b")", "a\0b"s},           // escaped NUL is content
      {R"("\u001f\u007f")", "\x1f\x7f"},    // escaped control, raw DEL
      {"\"L\xC3\xB6schzug \xF0\x9F\x9A\x92\"", "L\u00f6schzug \U0001F692"},  // raw UTF-8 kept
      {"\"\x7f\"", "\x7f"},
  };
  for (const Case& c : cases) EXPECT_EQ(StringOf(c.text), c.decoded) << c.text;
}

TEST(JsonReader, LoneSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  const Case cases[] = {
      {R"("\uD800")", "\uFFFD"},
      {R"("\uDC00")", "\uFFFD"},                        // low half alone
      {R"("\uD800x")", "\uFFFDx"},                      // high half before a plain character
      {R"("\uD800\n")", "\uFFFD\n"},                    // ... before another escape
      {R"("\uD800\u0041")", "\uFFFDA"},                 // ... before a non-surrogate escape
      {R"("\uD800\uD800\uDC00")", "\uFFFD\U00010000"},  // the second high half pairs
      {R"("\uDC00\uD800")", "\uFFFD\uFFFD"},            // inverted pair
      {R"("\uD800\"")", "\uFFFD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(StringOf(c.text), c.decoded) << c.text;
}

// Replacement goes byte by byte, not sequence by sequence, so the three bytes of an encoded
// surrogate give three characters. A sequence cut off by the closing quote does not swallow the
// quote: \xE2\x82 gives two replacements and the string still ends there.
TEST(JsonReader, EachInvalidUtf8ByteBecomesOneReplacementCharacter) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  const Case cases[] = {
      {"\"\xFF\"", "\uFFFD"},
      {"\"a\xE9z\"", "a\uFFFDz"},                              // Latin-1
      {"\"\xED\xA0\x80\"", "\uFFFD\uFFFD\uFFFD"},              // encoded surrogate
      {"\"\xC0\xAF\"", "\uFFFD\uFFFD"},                        // overlong
      {"\"\xE6\x97\xA5\xD1\x88\xFA\"", "\u65e5\u0448\uFFFD"},  // valid, valid, invalid
      {"\"\xF4\xBF\xBF\xBF\"", "\uFFFD\uFFFD\uFFFD\uFFFD"},    // beyond U+10FFFF
      {"\"\xE2\x82\"", "\uFFFD\uFFFD"},                        // truncated before the quote
      {"\"\\n\xFF\\t\"", "\n\uFFFD\t"},                        // between escapes
  };
  for (const Case& c : cases) EXPECT_EQ(StringOf(c.text), c.decoded) << c.text;
  EXPECT_EQ(Read("{\"\xFF\":1}"), Value(Object{{"\uFFFD", 1}}));  // member names too
}

TEST(JsonReader, NumbersAreTheNearestDouble) {
  struct Case {
    std::string text;
    double value;
  };
  // 9007199254740993 is 2^53 + 1 and lies midway between two doubles. The entries around
  // 2.2250738585072011e-308 and 1.7976931348623158e308 fail if the conversion rounds twice or cuts
  // off digits.
  const Case cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"-0.0e5", -0.0},
      {"7.50", 7.5},
      {"1E2", 100},
      {"1e+2", 100},
      {"0.1", 0.1},
      {"50.1234567", 50.1234567},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},  // hard case next to DBL_MIN
      {"2.2250738585072012e-308", 2.2250738585072012e-308},
      {"9007199254740993", 9007199254740992.0},  // halfway: ties to even
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1.7976931348623158e308", std::numeric_limits<double>::max()},  // rounds down to the max
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0.0},    // too small: zero
      {"-1e-400", -0.0},  // ... with its sign
      {"123.456e-789", 0.0},
      {"0e99999", 0.0},  // zero with a huge exponent is still zero
      {"100000000000000000000", 1e20},
      {"-123123123123123123123123123123", -123123123123123123123123123123.0},
  };
  for (const Case& c : cases) {
    const Value value = Read(c.text);
    ASSERT_TRUE(value.is_number()) << c.text;
    // Compared by bits, since the entries for negative zero would pass with == even if the sign
    // were lost.
    EXPECT_EQ(Bits(value.as_number()), Bits(c.value)) << c.text;
  }
}

// The limit lies where rounding would pass the largest double: 1.7976931348623158e308 still rounds
// down to it and is accepted above, while ...159e308 is refused. The offset is that of the
// number's first byte, 6 after {"a":[, and a long number is cut short with dots in the message.
TEST(JsonReader, NumbersTooLargeForADoubleAreInvalid) {
  EXPECT_EQ(ErrorOf("[1e400]"), "number 1e400 out of range at offset 1");
  EXPECT_EQ(ErrorOf("-1.7976931348623159e308"),
            "number -1.7976931348623159e308 out of range at offset 0");
  EXPECT_EQ(ErrorOf(R"({"a":[0.4e00669999999999999999999999999999999999999999999]})"),
            "number 0.4e006699999999999999999999999999999999... out of range at offset 6");
}

TEST(JsonReader, SyntaxErrorsNameTheByteAndItsOffset) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Running out of input carries no offset, while an unexpected byte is always named with its own.
  // In {"a" 1} the 1 is byte 5. The text 01 is a complete 0 followed by a stray 1, hence the
  // complaint about what comes after the top-level value. Bytes that are not printable ASCII
  // appear as \x and two hex digits, and a single quote appears with a backslash before it.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"[1,x]", "invalid character 'x' looking for beginning of value at offset 3"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string at offset 7"},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair at offset 7"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string at offset 1"},
      {"[1]]", "invalid character ']' after top-level value at offset 3"},
      {"{} x", "invalid character 'x' after top-level value at offset 3"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"-x", "invalid character 'x' in numeric literal at offset 1"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e+", "unexpected end of JSON input"},
      {"[1e]", "invalid character ']' in exponent of numeric literal at offset 3"},
      {"+1", "invalid character '+' looking for beginning of value at offset 0"},
      {".5", "invalid character '.' looking for beginning of value at offset 0"},
      {"nul", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l') at offset 3"},
      {"True", "invalid character 'T' looking for beginning of value at offset 0"},
      {R"("\x")", "invalid character 'x' in string escape code at offset 2"},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape at offset 5"},
      {R"("\uD800\u12")",
       "invalid character '\"' in \\u hexadecimal character escape at offset 11"},
      {"\"a\tb\"", "invalid character '\\x09' in string literal at offset 2"},
      {"[\"a\nb\"]", "invalid character '\\x0a' in string literal at offset 3"},
      {"['a']", "invalid character '\\'' looking for beginning of value at offset 1"},
      {"/* c */ {}", "invalid character '/' looking for beginning of value at offset 0"},
      {"[1,\xFF]", "invalid character '\\xff' looking for beginning of value at offset 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.text), c.error) << c.text;
}

// The mark is not skipped, so its first byte fails like any other byte that cannot begin a value.
TEST(JsonReader, ByteOrderMarkIsInvalid) {
  EXPECT_EQ(ErrorOf("\xEF\xBB\xBF{}"),
            "invalid character '\\xef' looking for beginning of value at offset 0");
}

// The s suffix matters here: it passes the full length on. As a plain literal "{}\0" would end at
// the NUL and reach the reader as {}, which is valid.
TEST(JsonReader, NulBytesAreReadLikeAnyOtherByte) {
  EXPECT_EQ(ErrorOf("{}\0"s), "invalid character '\\x00' after top-level value at offset 2");
  EXPECT_EQ(ErrorOf("\0{}"s),
            "invalid character '\\x00' looking for beginning of value at offset 0");
  EXPECT_EQ(ErrorOf("[\"a\0\"]"s), "invalid character '\\x00' in string literal at offset 3");
  EXPECT_EQ(ErrorOf("[1\0]"s), "invalid character '\\x00' after array element at offset 2");
  // Bytes after a NUL are still read: the document does not end there.
  EXPECT_EQ(ErrorOf("\"\\u0000\" x"s), "invalid character 'x' after top-level value at offset 9");
}

// Both texts reach exactly the limit: 10000 arrays, and 5000 pairs of an object holding an array.
TEST(JsonReader, NestingUpToTheLimitIsAccepted) {
  EXPECT_TRUE(Parse(Nested(kMaxDepth, "[", "]")).ok());
  EXPECT_TRUE(Parse(Nested(kMaxDepth / 2, "{\"a\":[", "]}", "7")).ok());
}

// The offset is that of the bracket that goes one too deep. In the first text brackets 0 to 9999
// are allowed and the one at 10000 fails. In the second, 5000 openings of 6 bytes each put the
// innermost object at 30000.
TEST(JsonReader, NestingBeyondTheLimitIsInvalid) {
  EXPECT_EQ(ErrorOf(Nested(kMaxDepth + 1, "[", "]")),
            "exceeded max depth of 10000 at offset 10000");
  EXPECT_EQ(ErrorOf(Nested(kMaxDepth / 2, "{\"a\":[", "]}", "{}")),
            "exceeded max depth of 10000 at offset 30000");
  // Far deeper input ends at the limit, without growing the stack or reading further.
  EXPECT_EQ(ErrorOf(std::string(1'000'000, '[')), "exceeded max depth of 10000 at offset 10000");
}

// Only a top-level null turns into an empty object. A member whose value is null stays in the
// object, which count shows.
TEST(JsonReader, ParseObjectTakesNullAsEmptyObject) {
  const Result<Object> object = ParseObject(" null ");
  ASSERT_TRUE(object.ok());
  EXPECT_TRUE(object->empty());
  EXPECT_EQ(ParseObject(R"({"a":null})")->count("a"), 1u);
}

// Well-formed text of the wrong kind gives the type error, while the unfinished "{" keeps its
// syntax error.
TEST(JsonReader, ParseObjectRejectsOtherTopLevelKinds) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[]", "cannot read a JSON array into an object"},
      {R"("{}")", "cannot read a JSON string into an object"},
      {"0", "cannot read a JSON number into an object"},
      {"true", "cannot read a JSON boolean into an object"},
      {"{", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    const Result<Object> object = ParseObject(c.text);
    // Must be fatal, because the next line asks for the error, which an accepted document does not
    // have.
    ASSERT_FALSE(object.ok()) << c.text;
    EXPECT_EQ(object.error().text(), c.error);
  }
}

// ---------------------------------------------------------------------------------------------
// ParseObject with a member filter.

// Keeps the members named in `whole`, takes those in `elements` element by element, drops the
// rest; records what it was told.
class RecordingFilter final : public MemberFilter {
 public:
  // With both sets empty the filter drops every member.
  RecordingFilter(std::set<std::string> whole = {}, std::set<std::string> elements = {})
      : whole_(std::move(whole)), elements_(std::move(elements)) {}

  Keep Member(std::string_view name) override {
    // Recorded before the decision, so dropped members and duplicates show up as well. The vector
    // holds its own copy of the name.
    names.emplace_back(name);
    // Tested first, so a name given in both sets is taken element by element.
    if (elements_.contains(std::string(name))) return Keep::kElements;
    return whole_.contains(std::string(name)) ? Keep::kWhole : Keep::kNothing;
  }
  void Element(Value element) override { elements.push_back(std::move(element)); }

  // Neither list is ever cleared, so a filter used for several documents collects from all of
  // them. Tests that compare documents one by one make a new filter for each.
  std::vector<std::string> names;  // as the filter was asked, in document order
  Array elements;                  // as they were handed over

 private:
  std::set<std::string> whole_;
  std::set<std::string> elements_;
};

// Names are asked for at the top level only: x, y, z and d never reach the filter. The array c
// leaves an empty array in the object, while its four elements arrive complete and in order,
// nested ones included.
TEST(JsonFilteredObject, KeepsWhatTheFilterAsksFor) {
  RecordingFilter filter({"a"}, {"c"});
  const Result<Object> object = ParseObject(
      R"({"a":{"x":[1]},"b":{"y":[2,{"z":3}]},"c":[{"d":1},2,[3],[]],"e":"s"})", filter);
  ASSERT_TRUE(object.ok()) << object.error().text();
  EXPECT_EQ(*object, (Object{{"a", Object{{"x", Array{1}}}}, {"c", Array{}}}));
  EXPECT_EQ(filter.elements, (Array{Object{{"d", 1}}, 2, Array{3}, Array{}}));
  EXPECT_EQ(filter.names, (std::vector<std::string>{"a", "b", "c", "e"}));
}

// An object under an element-wise name is kept whole, and an empty array makes no call to Element.
// The filter is shared by both documents, so the last check covers the two together.
TEST(JsonFilteredObject, ElementsOfAValueThatIsNoArrayAreNotTaken) {
  RecordingFilter filter({}, {"c"});
  const Result<Object> object = ParseObject(R"({"c":{"k":[1]}})", filter);
  EXPECT_EQ(*object, (Object{{"c", Object{{"k", Array{1}}}}}));
  EXPECT_EQ(*ParseObject(R"({"c":[]})", filter), (Object{{"c", Array{}}}));
  EXPECT_TRUE(filter.elements.empty());
}

// The elements of the first c have been handed over before its duplicate is met, so the filter
// sees 1 and then 2 although only the later member counts. A filter that must keep just the last
// array has to start afresh when Member is called again with that name.
TEST(JsonFilteredObject, EachDuplicateIsAskedForAndTheLaterWins) {
  RecordingFilter filter({"a"}, {"c"});
  const Result<Object> object = ParseObject(R"({"c":[1],"a":1,"c":[2],"a":2})", filter);
  EXPECT_EQ(*object, (Object{{"a", 2}, {"c", Array{}}}));
  EXPECT_EQ(filter.elements, (Array{1, 2}));
  EXPECT_EQ(filter.names, (std::vector<std::string>{"c", "a", "c", "a"}));
}

// Whatever is dropped or handed over is read and checked all the same.
TEST(JsonFilteredObject, AcceptsAndRejectsExactlyLikeParseObject) {
  // One array too many by itself, so it fails under a dropped member as well as in an element-wise
  // one. Both paths must count depth as plain reading does, the enclosing object included.
  const std::string deep = Nested(kMaxDepth + 1, "[", "]");
  // Faults under "b" sit in a dropped member, those under "c" in an array handed over by element,
  // and "a" is read whole. The list also holds valid documents and top-level values of other
  // kinds.
  const std::string cases[] = {
      R"({"b":[1e400]})",
      R"({"c":[1e400]})",
      R"({"b":{"x":1,}})",
      R"({"c":[{"x":"\q"}]})",
      R"({"c":[1,]})",
      R"({"c":[1 2]})",
      R"({"b":"\ud800"})",
      "{\"b\":\"\x01\"}",
      "{\"c\":[\"\xff\"]}",
      R"({"b":[]} x)",
      R"({"a":1,"b":)",
      R"({"c":[)",
      "{\"b\":" + deep + "}",
      "{\"c\":" + deep + "}",
      std::string("[") + R"({"a":1})" + "]",
      R"([1e400])",
      R"("{}")",
      "null",
      "  7 ",
      R"({})",
      R"({"a":[{"b":[]}],"c":[[[{}]]]})",
  };
  for (const std::string& text : cases) {
    // A new filter for each text, so that nothing recorded for one carries over to the next.
    RecordingFilter filter({"a"}, {"c"});
    const Result<Object> filtered = ParseObject(text, filter);
    const Result<Object> whole = ParseObject(text);
    // Fatal, since error() is then read from both results on the strength of whole.ok() alone.
    ASSERT_EQ(filtered.ok(), whole.ok()) << text;
    if (!whole.ok()) {
      EXPECT_EQ(filtered.error().text(), whole.error().text()) << text;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The public conformance corpus: y_ must be accepted, n_ rejected; for i_ this reader's rules
// decide, and each outcome is listed below.

std::string CorpusDir(std::string_view sub) {
  return std::string(TAVEL_TESTDATA_DIR) + "/jsontestsuite/" + std::string(sub);
}

// An empty prefix selects every file. Directory order is unspecified, so the names are sorted to
// give failures the same order on each run.
std::vector<std::string> CorpusFiles(std::string_view sub, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(CorpusDir(sub))) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An unreadable file is a recorded failure and yields "". That matters for the cases that must be
// rejected: the reader refuses empty text, so without the failure an unreadable file would count
// as correctly rejected.
std::string CorpusText(std::string_view sub, const std::string& name) {
  Result<std::string> text = ReadFile(CorpusDir(sub) + "/" + name);
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? *text : "";
}

TEST(JsonCorpus, AcceptsEveryYesCase) {
  const auto names = CorpusFiles("test_parsing", "y_");
  // An empty list would make the loop below pass without checking anything; the same holds for the
  // test of the n_ files.
  ASSERT_GT(names.size(), 90u);
  for (const std::string& name : names) {
    const Result<Value> value = Parse(CorpusText("test_parsing", name));
    EXPECT_TRUE(value.ok()) << name << ": " << value.error().text();
  }
}

TEST(JsonCorpus, RejectsEveryNoCase) {
  const auto names = CorpusFiles("test_parsing", "n_");
  ASSERT_GT(names.size(), 150u);
  for (const std::string& name : names) {
    EXPECT_FALSE(Parse(CorpusText("test_parsing", name)).ok()) << name;
  }
}

// The default filter wants no member, so this sends every corpus file, the i_ ones included,
// through the path that drops values. Only acceptance and error text are compared, as the kept
// objects differ by design.
TEST(JsonCorpus, FilteredReadingDecidesEveryCaseAsParseObject) {
  for (const std::string& name : CorpusFiles("test_parsing", "")) {
    const std::string text = CorpusText("test_parsing", name);
    RecordingFilter filter;
    const Result<Object> filtered = ParseObject(text, filter);
    const Result<Object> whole = ParseObject(text);
    ASSERT_EQ(filtered.ok(), whole.ok()) << name;
    if (!whole.ok()) {
      EXPECT_EQ(filtered.error().text(), whole.error().text()) << name;
    }
  }
}

TEST(JsonCorpus, ValidateDecidesEveryCaseAsParse) {
  for (const std::string& name : CorpusFiles("test_parsing", "")) {
    const std::string text = CorpusText("test_parsing", name);
    const Status checked = Validate(text);
    const Result<Value> parsed = Parse(text);
    ASSERT_EQ(checked.ok(), parsed.ok()) << name;
    if (!parsed.ok()) {
      EXPECT_EQ(checked.error().text(), parsed.error().text()) << name;
    }
  }
}

TEST(JsonValidate, ADocumentCutShortIsNotOne) {
  const std::string whole = R"({"casenumber":"F 2.1","caseDepartments":[{"viewName":"FF"}]})";
  EXPECT_TRUE(Validate(whole).ok());
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    EXPECT_FALSE(Validate(std::string_view(whole).substr(0, cut)).ok()) << cut;
  }
  EXPECT_TRUE(Validate(whole + "\n\r\n ").ok());
  EXPECT_FALSE(Validate(whole + whole).ok());
}

TEST(JsonCorpus, DecidesEveryImplementationDefinedCase) {
  // true: accepted. Out-of-range numbers, encodings other than UTF-8 and a byte-order mark are
  // invalid; tiny numbers read as zero; bad UTF-8 and lone surrogates become U+FFFD.
  const std::map<std::string, bool> expected = {
      {"i_number_double_huge_neg_exp.json", true},
      {"i_number_huge_exp.json", false},
      {"i_number_neg_int_huge_exp.json", false},
      {"i_number_pos_double_huge_exp.json", false},
      {"i_number_real_neg_overflow.json", false},
      {"i_number_real_pos_overflow.json", false},
      {"i_number_real_underflow.json", true},
      {"i_number_too_big_neg_int.json", true},
      {"i_number_too_big_pos_int.json", true},
      {"i_number_very_big_negative_int.json", true},
      {"i_object_key_lone_2nd_surrogate.json", true},
      {"i_string_1st_surrogate_but_2nd_missing.json", true},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", true},
      {"i_string_UTF-16LE_with_BOM.json", false},
      {"i_string_UTF-8_invalid_sequence.json", true},
      {"i_string_UTF8_surrogate_U+D800.json", true},
      {"i_string_incomplete_surrogate_and_escape_valid.json", true},
      {"i_string_incomplete_surrogate_pair.json", true},
      {"i_string_incomplete_surrogates_escape_valid.json", true},
      {"i_string_invalid_lonely_surrogate.json", true},
      {"i_string_invalid_surrogate.json", true},
      {"i_string_invalid_utf-8.json", true},
      {"i_string_inverted_surrogates_U+1D11E.json", true},
      {"i_string_iso_latin_1.json", true},
      {"i_string_lone_second_surrogate.json", true},
      {"i_string_lone_utf8_continuation_byte.json", true},
      {"i_string_not_in_unicode_range.json", true},
      {"i_string_overlong_sequence_2_bytes.json", true},
      {"i_string_overlong_sequence_6_bytes.json", true},
      {"i_string_overlong_sequence_6_bytes_null.json", true},
      {"i_string_truncated-utf-8.json", true},
      {"i_string_utf16BE_no_BOM.json", false},
      {"i_string_utf16LE_no_BOM.json", false},
      {"i_structure_500_nested_arrays.json", true},
      {"i_structure_UTF-8_BOM_empty_object.json", false},
  };
  const auto names = CorpusFiles("test_parsing", "i_");
  // Equal counts, together with each file being found in the table below, mean that no entry lacks
  // its file. A file added to the corpus or removed from it therefore fails here until the table
  // is updated.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), expected.size());
  for (const std::string& name : names) {
    const auto it = expected.find(name);
    // Must stop the test, as `it` is dereferenced further down.
    ASSERT_NE(it, expected.end()) << "no expected outcome for " << name;
    const Result<Value> value = Parse(CorpusText("test_parsing", name));
    EXPECT_EQ(value.ok(), it->second) << name << (value.ok() ? "" : ": " + value.error().text());
  }
}

TEST(JsonCorpus, ImplementationDefinedStringsDecodeToReplacementCharacters) {
  struct Case {
    std::string name;
    std::string written;
  };
  const Case cases[] = {
      {"i_object_key_lone_2nd_surrogate.json", "{\"\uFFFD\":0}"},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", "[\"\uFFFD\u1234\"]"},
      {"i_string_UTF-8_invalid_sequence.json", "[\"\u65e5\u0448\uFFFD\"]"},
      {"i_string_incomplete_surrogates_escape_valid.json", "[\"\uFFFD\uFFFD\\n\"]"},
      {"i_string_invalid_surrogate.json", "[\"\uFFFDabc\"]"},
      {"i_string_inverted_surrogates_U+1D11E.json", "[\"\uFFFD\uFFFD\"]"},
      {"i_string_overlong_sequence_6_bytes.json", "[\"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\"]"},
      {"i_string_truncated-utf-8.json", "[\"\uFFFD\uFFFD\"]"},
      {"i_number_real_underflow.json", "[0]"},
      {"i_number_too_big_pos_int.json", "[100000000000000000000]"},
      {"i_number_very_big_negative_int.json", "[-2.374623746732769e+47]"},
  };
  for (const Case& c : cases) {
    Result<Value> value = Parse(CorpusText("test_parsing", c.name));
    ASSERT_TRUE(value.ok()) << c.name;
    EXPECT_EQ(Write(*value), c.written) << c.name;
  }
}

// Large integers show the round trip through double. Both -9223372036854775808 and ...809 read as
// -2^63, which is written with just enough digits to read back to the same double, padded with
// zeros: -9223372036854776000. A negative zero keeps its sign in the output.
TEST(JsonCorpus, TransformCasesReadAsExpected) {
  // Each document and the compact text this codec turns it into.
  const std::map<std::string, std::string> expected = {
      {"number_-9223372036854775808.json", "[-9223372036854776000]"},
      {"number_-9223372036854775809.json", "[-9223372036854776000]"},
      {"number_1.0.json", "[1]"},
      {"number_1.000000000000000005.json", "[1]"},
      {"number_1000000000000000.json", "[1000000000000000]"},
      {"number_10000000000000000999.json", "[10000000000000000000]"},
      {"number_1e-999.json", "[0]"},
      {"number_1e6.json", "[1000000]"},
      {"number_9223372036854775807.json", "[9223372036854776000]"},
      {"number_9223372036854775808.json", "[9223372036854776000]"},
      // No normalisation: the two spellings of é stay two members, in byte order.
      {"object_key_nfc_nfd.json", "{\"e\u0301\":\"NFD\",\"\u00e9\":\"NFC\"}"},
      {"object_key_nfd_nfc.json", "{\"e\u0301\":\"NFD\",\"\u00e9\":\"NFC\"}"},
      {"object_same_key_different_values.json", "{\"a\":2}"},
      {"object_same_key_same_value.json", "{\"a\":1}"},
      {"object_same_key_unclear_values.json", "{\"a\":-0}"},
      {"string_1_escaped_invalid_codepoint.json", "[\"\uFFFD\"]"},
      {"string_1_invalid_codepoint.json", "[\"\uFFFD\uFFFD\uFFFD\"]"},
      {"string_2_escaped_invalid_codepoints.json", "[\"\uFFFD\uFFFD\"]"},
      {"string_2_invalid_codepoints.json", "[\"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\"]"},
      {"string_3_escaped_invalid_codepoints.json", "[\"\uFFFD\uFFFD\uFFFD\"]"},
      {"string_3_invalid_codepoints.json", "[\"" + Replacements(9) + "\"]"},
      {"string_with_escaped_NULL.json", "[\"A\\u0000B\"]"},
  };
  const auto names = CorpusFiles("test_transform", "");
  // Checked in both directions, as for the i_ files: the counts must match here and each file must
  // have an entry below.
  EXPECT_EQ(names.size(), expected.size());
  for (const std::string& name : names) {
    const auto it = expected.find(name);
    ASSERT_NE(it, expected.end()) << "no expected outcome for " << name;
    Result<Value> value = Parse(CorpusText("test_transform", name));
    // Every transform case must be accepted, even those with invalid code points; they differ only
    // in the text that comes out.
    ASSERT_TRUE(value.ok()) << name;
    EXPECT_EQ(Write(*value), it->second) << name;
  }
}

}  // namespace
}  // namespace tavel::json
