/*
 * Checks the mapping from alarm document to incident record along both of its routes. applyMapping
 * is run on objects built in code and buildJSONBody and buildJSONBodyFromBytes on files and byte
 * strings, with results compared to records and bodies given in full. The last part takes its
 * expected value from the code itself: the body built through the filtering reader must equal
 * json::Write of applyMapping's record for the same document. That comparison only shows that the
 * two routes agree, so the given results are what fixes the mapping they share.
 */
#include "mapping/incident_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/json/reader.h"
#include "support/json/writer.h"

namespace tavel {
namespace {

using json::Array;
using json::Object;
using json::Value;

struct MappingCase {
  const char* name;
  Object source;
  // The whole record is given, so a member too many fails the case just as a missing or wrong one
  // does.
  Object record;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MappingCase. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class ApplyMappingTest : public testing::TestWithParam<MappingCase> {};

TEST_P(ApplyMappingTest, BuildsTheRecord) {
  EXPECT_EQ(applyMapping(GetParam().source), GetParam().record);
}

// The first ten characters are the date that a text identifier gets appended, as in "B77
// 2024-05-17".
const char* const kStart = "2024-05-17T14:32:10+02:00";

// An identifier is rebuilt only from text: 4711 stays as it is, while "" with kStart becomes "
// 2024-05-17", the space being the join before the date. A short number counts only as non-empty
// text and is then rebuilt the same way, so "B 1.2 240601 77" gives "B77 2024-05-17". Title and
// category are joined by a space before the keyword search: "Einsatz THL" and "1" give "THL 1".
// Without keywords the category keeps its value, be it 3 or null. The start "2024-06-01 09:15:00"
// is copied but adds no date, leaving "B77".
INSTANTIATE_TEST_SUITE_P(
    Documents, ApplyMappingTest,
    testing::Values(
        MappingCase{"empty", Object{}, Object{}},
        MappingCase{"unknown members only", Object{{"operator", "Leitstelle"}, {"case", 1}},
                    Object{}},
        MappingCase{
            "departments only", Object{{"caseDepartments", Array{Object{{"viewName", "Nord"}}}}},
            Object{{"incidentInformed",
                    Array{Object{
                        {"department", "Nord"}, {"informedAt", nullptr}, {"vehicles", nullptr}}}}}},
        MappingCase{"departments none usable",
                    Object{{"caseDepartments", Array{"Nord", Object{{"viewName", ""}}}}}, Object{}},
        MappingCase{"long case number without start", Object{{"casenumber", "F 2.1 240517 0815"}},
                    Object{{"incidentId", "F0815"}}},
        MappingCase{"numeric case number gets no date",
                    Object{{"casenumber", 4711}, {"casetime", kStart}},
                    Object{{"incidentId", 4711}, {"incidentStart", kStart}}},
        MappingCase{"null case number", Object{{"casenumber", nullptr}},
                    Object{{"incidentId", nullptr}}},
        MappingCase{"object case number", Object{{"casenumber", Object{{"n", 1}}}},
                    Object{{"incidentId", Object{{"n", 1}}}}},
        MappingCase{"empty case number is dated", Object{{"casenumber", ""}, {"casetime", kStart}},
                    Object{{"incidentId", " 2024-05-17"}, {"incidentStart", kStart}}},
        MappingCase{"empty short number ignored",
                    Object{{"casenumber", "F 2.1 240517 0815"}, {"casenumbershort", ""}},
                    Object{{"incidentId", "F0815"}}},
        MappingCase{"null short number ignored",
                    Object{{"casenumber", 4711}, {"casenumbershort", nullptr}},
                    Object{{"incidentId", 4711}}},
        MappingCase{"numeric short number ignored",
                    Object{{"casenumber", "A1"}, {"casenumbershort", 77}},
                    Object{{"incidentId", "A1"}}},
        MappingCase{"short number alone creates the identifier",
                    Object{{"case_number_short", "B 1.2 240601 77"}, {"casetime", kStart}},
                    Object{{"incidentId", "B77 2024-05-17"}, {"incidentStart", kStart}}},
        MappingCase{"short number replaces any case number",
                    Object{{"casenumber", nullptr}, {"casenumbershort", "K9"}},
                    Object{{"incidentId", "K9"}}},
        MappingCase{"category from the title alone", Object{{"caseheadword", "B 2 Kaminbrand"}},
                    Object{{"incidentCategory", "B 2"}, {"incidentTitle", "B 2 Kaminbrand"}}},
        MappingCase{"title and category read as one text",
                    Object{{"caseheadword", "Einsatz THL"}, {"casecategory", "1"}},
                    Object{{"incidentCategory", "THL 1"}, {"incidentTitle", "Einsatz THL"}}},
        MappingCase{"keywords of title and category in order",
                    Object{{"caseheadword", "THL 1 VU"}, {"casecategory", "THL"}},
                    Object{{"incidentCategory", "THL 1 / THL"}, {"incidentTitle", "THL 1 VU"}}},
        MappingCase{"category without keywords stays",
                    Object{{"caseheadword", "Brand"}, {"casecategory", "Brand"}},
                    Object{{"incidentCategory", "Brand"}, {"incidentTitle", "Brand"}}},
        MappingCase{"numeric category without keywords stays",
                    Object{{"caseheadword", "Kaminbrand"}, {"casecategory", 3}},
                    Object{{"incidentCategory", 3}, {"incidentTitle", "Kaminbrand"}}},
        MappingCase{"keywords replace a category of any kind",
                    Object{{"caseheadword", "RD 1"}, {"casecategory", Object{{"k", "v"}}}},
                    Object{{"incidentCategory", "RD 1"}, {"incidentTitle", "RD 1"}}},
        MappingCase{"title that is no text is left out of the keywords",
                    Object{{"caseheadword", 12}, {"casecategory", "b 3"}},
                    Object{{"incidentCategory", "B 3"}, {"incidentTitle", 12}}},
        MappingCase{"numeric start passes unchanged and dates nothing",
                    Object{{"casenumber", "F 2.1 240517 0815"}, {"casetime", 1715949130}},
                    Object{{"incidentId", "F0815"}, {"incidentStart", 1715949130}}},
        MappingCase{"values pass through whatever their kind",
                    Object{{"caselocation", Object{{"street", "Hauptstraße 5"}, {"city", "M"}}},
                           {"caselat", "50,1"},
                           {"caselon", Array{1, nullptr}},
                           {"caseinfo", true},
                           {"casetime", nullptr}},
                    Object{{"incidentLocation", Object{{"street", "Hauptstraße 5"}, {"city", "M"}}},
                           {"incidentLatitude", "50,1"},
                           {"incidentLongitude", Array{1, nullptr}},
                           {"incidentDescription", true},
                           {"incidentStart", nullptr}}},
        MappingCase{"second complete example",
                    Object{{"casenumber", 4711},
                           {"caseNumberShort", "B 1.2 240601 77"},
                           {"caseheadword", "Brand Gartenlaube"},
                           {"casecategory", nullptr},
                           {"casetime", "2024-06-01 09:15:00"},
                           {"caselat", 50.10},
                           {"caselon", "8,6821"}},
                    Object{{"incidentCategory", nullptr},
                           {"incidentId", "B77"},
                           {"incidentLatitude", 50.1},
                           {"incidentLongitude", "8,6821"},
                           {"incidentStart", "2024-06-01 09:15:00"},
                           {"incidentTitle", "Brand Gartenlaube"}}}));

// The document sets off each replacement the mapping makes: the identifier is rebuilt, the
// keywords of the title become a category and the departments are converted. RecordMembers works
// with pointers into the source, so these new values have to go into its own members and never
// through a pointer.
TEST(ApplyMapping, LeavesTheSourceAlone) {
  const Object source{{"casenumber", "F 2.1 240517 0815"},
                      {"caseheadword", "B 3"},
                      {"caseDepartments", Array{Object{{"viewName", "Nord"}}}}};
  // Taken before the call, as it is the only trace of what the source held.
  const Object copy = source;
  (void)applyMapping(source);
  EXPECT_EQ(source, copy);
}

// Alarm files written into a fresh directory, mapped by buildJSONBody.
class BodyFileTest : public testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so no test runs without its
  // directory.
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char dir[] = "/tmp/tavel-mapping-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  // Runs even after SetUp has failed. dir_ is then still empty, and remove_all on an empty path
  // removes nothing.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the full path, ready for buildJSONBody. A second call with the same name replaces the
  // first file.
  std::string Write(const std::string& name, std::string_view bytes) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file is closed before a test reads it. Binary mode keeps line ends and invalid UTF-8
    // as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Built on the source directory set at build time, so the tests do not depend on the directory
  // they are started from.
  static std::string Testdata(const std::string& name) {
    return std::string(TAVEL_SOURCE_DIR) + "/src/mapping/testdata/" + name;
  }
  // Compared without trimming. The body ends at its closing brace, so the expected file must not
  // end in a newline.
  static std::string Expected(const std::string& name) { return ReadFile(Testdata(name)).value(); }

  // Has no slash at its end: Write adds one, and the expected error texts are put together from
  // this exact path.
  std::string dir_;
};

// Covers the whole way from file to body. Comparing bytes also fixes what a comparison of parsed
// records would miss: member order, white space, escapes and the form of numbers.
TEST_F(BodyFileTest, FirstCompleteExampleByteForByte) {
  Result<std::string> body = buildJSONBody(Testdata("alarm.json"));
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a body.
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(*body, Expected("alarm.body"));
}

TEST_F(BodyFileTest, SecondCompleteExampleByteForByte) {
  Result<std::string> body = buildJSONBody(Testdata("short_number.json"));
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(*body, Expected("short_number.body"));
}

// A read error must arrive without the "invalid JSON in" context, which belongs to decoding alone.
// The text is compared in full for that reason, and IsNotFound shows that the kind of error
// survives as well as its words.
TEST_F(BodyFileTest, ReadErrorPassesUnchanged) {
  Result<std::string> missing = buildJSONBody(dir_ + "/gone.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/gone.json: no such file or directory");
  EXPECT_TRUE(missing.error().IsNotFound());
  // A directory can be opened but not read, so the failure comes one step later than for the
  // missing file and its text starts with "read" instead of "open".
  Result<std::string> directory = buildJSONBody(dir_);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().text(), "read " + dir_ + ": is a directory");
}

TEST_F(BodyFileTest, UndecodableFileNamesItsBaseNameAndKeepsTheDecoderError) {
  Result<std::string> body = buildJSONBody(Write("alarm.json", R"({"casenumber": })"));
  ASSERT_FALSE(body.ok());
  // Has to be fatal, since the next lines dereference the cause.
  ASSERT_NE(body.error().cause(), nullptr);
  // The context names alarm.json without the temporary directory, because buildJSONBody passes on
  // only the base name.
  EXPECT_EQ(body.error().text(), "invalid JSON in alarm.json: " + body.error().cause()->text());
  // The expected text comes from a read without the filter, so the test holds for whatever words
  // the decoder uses and also shows that filtering does not change the error.
  EXPECT_EQ(body.error().cause()->text(), json::ParseObject(R"({"casenumber": })").error().text());
}

struct BodyCase {
  // A C string, so a case cannot hold a NUL byte: the document would end there.
  const char* document;
  const char* body;  // nullptr: the document is invalid
};

// Shows the document itself in a failure, as these cases have no name.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.document; }

class BodyTest : public testing::TestWithParam<BodyCase> {};

TEST_P(BodyTest, IsTheCompactSortedRecord) {
  Result<std::string> body = buildJSONBodyFromBytes(GetParam().document, "alarm.json");
  // An invalid document is expected to give no body at all, so this branch checks the start of the
  // error and returns before the body is read. What follows the prefix is left to the decoder.
  if (GetParam().body == nullptr) {
    ASSERT_FALSE(body.ok()) << *body;
    EXPECT_EQ(body.error().text().rfind("invalid JSON in alarm.json: ", 0), 0u);
    return;
  }
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(*body, GetParam().body);
}

// These cases also fix what reading and writing do to the bytes. Numbers are written from their
// value: 1.0 gives 1, 1e20 is written out and 1e21 becomes 1e+21. 1e-400 shrinks to 0, but 1e400
// makes the document invalid even under "operator", which the record does not use. A byte that is
// not UTF-8 and a lone surrogate each become U+FFFD. Of two equal names the later wins; the two
// spellings of casenumber carry one value, so that case leaves open which spelling is taken. null
// counts as an empty object, unlike the other values that are not objects.
INSTANTIATE_TEST_SUITE_P(
    Documents, BodyTest,
    testing::Values(
        BodyCase{R"({})", R"({})"}, BodyCase{R"(null)", R"({})"},
        BodyCase{" \t\r\n{\"operator\":\"Leitstelle\"}\n ", R"({})"},
        BodyCase{
            R"({"caseDepartments":[{"viewName":"Nord"}]})",
            R"({"incidentInformed":[{"department":"Nord","informedAt":null,"vehicles":null}]})"},
        BodyCase{R"({"casenumber":"F 2.1 240517 0815"})", R"({"incidentId":"F0815"})"},
        BodyCase{R"({"casenumber":4711,"casetime":"2024-05-17T14:32:10+02:00"})",
                 R"({"incidentId":4711,"incidentStart":"2024-05-17T14:32:10+02:00"})"},
        BodyCase{R"({"casenumber":null})", R"({"incidentId":null})"},
        BodyCase{R"({"casenumber":"","casetime":"2024-05-17"})",
                 R"({"incidentId":" 2024-05-17","incidentStart":"2024-05-17"})"},
        BodyCase{R"({"casenumber":"A1","casenumbershort":""})", R"({"incidentId":"A1"})"},
        BodyCase{R"({"casenumber":"A1","casenumbershort":null})", R"({"incidentId":"A1"})"},
        BodyCase{R"({"casenumber":"A1","casenumbershort":7})", R"({"incidentId":"A1"})"},
        BodyCase{R"({"caseheadword":"B 2 Kaminbrand"})",
                 R"({"incidentCategory":"B 2","incidentTitle":"B 2 Kaminbrand"})"},
        BodyCase{R"({"caseheadword":"Einsatz THL","casecategory":"1"})",
                 R"({"incidentCategory":"THL 1","incidentTitle":"Einsatz THL"})"},
        BodyCase{R"({"caseheadword":"THL 1 VU","casecategory":"THL"})",
                 R"({"incidentCategory":"THL 1 / THL","incidentTitle":"THL 1 VU"})"},
        BodyCase{R"({"caseheadword":"Kaminbrand","casecategory":"Brand"})",
                 R"({"incidentCategory":"Brand","incidentTitle":"Kaminbrand"})"},
        BodyCase{R"({"caseheadword":"Kaminbrand","casecategory":3})",
                 R"({"incidentCategory":3,"incidentTitle":"Kaminbrand"})"},
        BodyCase{R"({"casenumber":"F 2.1 240517 0815","casetime":1715949130})",
                 R"({"incidentId":"F0815","incidentStart":1715949130})"},
        BodyCase{R"({"caselat":7.50,"caselon":1.0})",
                 R"({"incidentLatitude":7.5,"incidentLongitude":1})"},
        BodyCase{R"({"caselat":1e2,"caselon":-0})",
                 R"({"incidentLatitude":100,"incidentLongitude":-0})"},
        BodyCase{R"({"caselat":"50.10","caselon":1e-7,"caseinfo":[1e21,0.000001,1e20,1.5e-7]})",
                 R"({"incidentDescription":[1e+21,0.000001,100000000000000000000,1.5e-7],)"
                 R"("incidentLatitude":"50.10","incidentLongitude":1e-7})"},
        BodyCase{R"({"caselat":1e-400})", R"({"incidentLatitude":0})"},
        BodyCase{R"({"caselocation":{"street":"Hauptstraße 5","city":"Musterstadt"}})",
                 R"({"incidentLocation":{"city":"Musterstadt","street":"Hauptstraße 5"}})"},
        BodyCase{R"({"caseinfo":"a<b & c>d\nzweite Zeile"})",
                 R"({"incidentDescription":"a\u003cb \u0026 c\u003ed\nzweite Zeile"})"},
        BodyCase{R"({"caseinfo":"\"\\\/\b\f\r\t\u001b\u007f\u2028\u2029\ud83d\ude92\ud800"})",
                 "{\"incidentDescription\":\"\\\"\\\\/\\b\\f\\r\\t\\u001b\x7f\\u2028\\u2029"
                 "\U0001F692\uFFFD\"}"},
        BodyCase{"{\"caseinfo\":\"L\xF6schzug\"}", "{\"incidentDescription\":\"L\uFFFDschzug\"}"},
        BodyCase{R"({"caseinfo":"first","caseinfo":"later"})",
                 R"({"incidentDescription":"later"})"},
        BodyCase{R"({"casenumber":"A1","caseNumber":"A1"})", R"({"incidentId":"A1"})"},
        BodyCase{R"({"caseinfo":true,"caselocation":false})",
                 R"({"incidentDescription":true,"incidentLocation":false})"},
        BodyCase{R"([])", nullptr}, BodyCase{R"("alarm")", nullptr}, BodyCase{R"(12)", nullptr},
        BodyCase{R"(true)", nullptr}, BodyCase{R"({"operator":1e400})", nullptr},
        BodyCase{R"({"caseinfo":"x",})", nullptr}, BodyCase{"\xEF\xBB\xBF{}", nullptr},
        BodyCase{R"({} {})", nullptr}, BodyCase{R"({"caseinfo":"/* x */"} // x)", nullptr},
        BodyCase{"{\"caseinfo\":\"a\tb\"}", nullptr}, BodyCase{"", nullptr}));

// Nesting as deep as the reader allows passes through whole; one level more
// is invalid.
std::string Nested(int depth) {
  // The object is the first level and the brackets add depth - 1 more, so Nested(3) is
  // {"caselocation":[[]]}. depth must be at least 1: a negative count would turn into a huge size,
  // and the string constructor would throw.
  return R"({"caselocation":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(DeepDocument, PassesThroughUpToTheNestingLimit) {
  Result<std::string> body = buildJSONBodyFromBytes(Nested(json::kMaxDepth), "alarm.json");
  ASSERT_TRUE(body.ok()) << body.error().text();
  // The value passes through unchanged, so the body is the renamed member with its braces plus one
  // opening and one closing bracket for each level below the object.
  EXPECT_EQ(body->size(),
            std::string(R"({"incidentLocation":})").size() + 2 * (json::kMaxDepth - 1));
  EXPECT_FALSE(buildJSONBodyFromBytes(Nested(json::kMaxDepth + 1), "alarm.json").ok());
}

// The body is written from what the reader kept of the document and from the
// departments' text made while reading; on any document it must be exactly
// what the whole record writes.
std::string RecordBody(std::string_view document) {
  // Reads the document without a filter and builds the full record, the route that
  // buildJSONBodyFromBytes avoids. value() needs a document that decodes, so callers first assert
  // that the body was built.
  return json::Write(applyMapping(json::ParseObject(document).value()));
}

// The parameter is a plain string, which GoogleTest can print without a PrintTo.
class BodyAsRecordTest : public testing::TestWithParam<std::string> {};

TEST_P(BodyAsRecordTest, IsTheWholeRecordWritten) {
  Result<std::string> body = buildJSONBodyFromBytes(GetParam(), "alarm.json");
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(*body, RecordBody(GetParam()));
}

// The departments' text has to come from the member the lookup picks. In the first document A is
// filed, the repeated name drops it and the empty array adds nothing, so no incidentInformed is
// left. In the fourth, C replaces A while B stays filed under its own spelling. Further down the
// normal form is tested: an underscore splits the bytes C3 and A4, which joined would be the
// letter ä, and U+212A has k as its lower case. The last document has departments only inside
// "operator", where they do not count.
INSTANTIATE_TEST_SUITE_P(
    DepartmentsAndKeptMembers, BodyAsRecordTest,
    testing::Values(
        R"({"caseDepartments":[{"viewName":"A"}],"caseDepartments":[]})",
        R"({"caseDepartments":[],"caseDepartments":[{"viewName":"A"}]})",
        R"({"caseDepartments":[{"viewName":"A"}],"caseDepartments":"none"})",
        R"({"caseDepartments":[{"viewName":"A"}],"case_departments":[{"viewName":"B"}],)"
        R"("caseDepartments":[{"viewName":"C"}]})",
        R"({"case_departments":[{"viewName":"A"}],"caseDepartments":[{"viewName":"B"}]})",
        R"({"case_departments":[{"viewName":"A"}],"CASE-DEPARTMENTS":[{"viewName":"B"}]})",
        R"({"caseDepartments":"A","case_departments":[{"viewName":"B"}]})",
        R"({"caseDepartments":{"viewName":"A"},"casedepartments":[{"viewName":"B"}]})",
        R"({"caseDepartments":[{"viewName":"A","alarmedAt":{"b":1,"a":[2,-0,1e21]}},"x",null,)"
        R"({"viewName":""},{"view_name":"B","caseVehicles":[{"viewName":"HLF","typ":"<1>"},)"
        R"({"typ":"x"},7,{"viewName":"L\u00f6"}]},{"ViewName":"C","caseVehicles":[]}]})",
        R"({"caseDepartments":[{"viewName":"A"}],"caseinfo":"z","caselat":1,)"
        R"("casenumber":"F 2.1 240517 0815","casetime":"2024-05-17","caseheadword":"B 3"})",
        R"({"CaseDepartments":[{"viewName":"A"}],"caseNumberShort":"K9","case_number":"F 1"})",
        R"({"operator":{"a":[1,{"caseinfo":2}]},"Case-Info":"x","CASEİNFO":"y"})",
        "{\"case\xC3_\xA4info\":\"x\",\"casein_fo\":\"y\",\"CASE\xE2\x84\xAAINFO\":1}",
        R"({"operator":[{"caseDepartments":[{"viewName":"A"}]}],"caselocation":{"z":1,"a":2}})"));

// One of `choices`, picked by `random`.
std::string Pick(std::mt19937& random, const std::vector<std::string>& choices) {
  // Both bounds are included, hence the - 1. choices must not be empty, or the upper bound would
  // wrap round to the largest size and the index would run past the end.
  return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
}

// Joins between 0 and `most` results of `one`, both included, with commas. `one` must not return
// empty text, which could leave a comma with no value after it and make the document invalid.
std::string Repeated(std::mt19937& random, int most, const std::function<std::string()>& one) {
  std::string text;
  for (int n = std::uniform_int_distribution<int>(0, most)(random); n > 0; --n) {
    text += (text.empty() ? "" : ",") + one();
  }
  return text;
}

// Documents made of the names and values the mapping reads, in several
// spellings and with repeats, and of members it does not read.
std::string GeneratedDocument(std::mt19937& random) {
  // Each entry is a complete JSON value, objects and arrays among them, and each number is in
  // range, so a document put together from them decodes. They are drawn without regard to the
  // member name: a case number may turn out to be an object and a start time a title.
  const std::vector<std::string> scalars = {R"("F 2.1 240517 0815")",
                                            R"("B 3 Brand THL 1")",
                                            R"("2024-05-17T14:32:10+02:00")",
                                            R"("")",
                                            R"("<a&b>")",
                                            R"("L\u00f6schzug")",
                                            "1",
                                            "-0",
                                            "1e21",
                                            "2.5",
                                            "null",
                                            "true",
                                            "{}",
                                            "[]",
                                            R"({"b":1,"a":[2]})"};
  auto scalar = [&] { return Pick(random, scalars); };
  auto vehicle = [&] {
    return "{" +
           Repeated(random, 3,
                    [&] {
                      return "\"" + Pick(random, {"viewName", "view_name", "typ", "Typ", "x"}) +
                             "\":" + scalar();
                    }) +
           "}";
  };
  auto department = [&] {
    // About one entry in five is any of the values above instead of a department, to cover entries
    // the departments' text has to leave out.
    if (random() % 5 == 0) return scalar();
    return "{" +
           Repeated(random, 4,
                    [&] {
                      const std::string name =
                          Pick(random, {"viewName", "ViewName", "alarmedAt", "caseVehicles", "x"});
                      // The name is drawn first because the value depends on it. Vehicles are a
                      // list in about three of four cases and otherwise any value, so a
                      // caseVehicles member that is no array comes up too.
                      const std::string value = name == "caseVehicles" && random() % 4 != 0
                                                    ? "[" + Repeated(random, 3, vehicle) + "]"
                                                    : scalar();
                      return "\"" + name + "\":" + value;
                    }) +
           "}";
  };
  // A bare null is the one document here that is not an object; the reader takes it as an empty
  // one.
  if (random() % 50 == 0) return "null";
  return "{" +
         Repeated(random, 8,
                  [&] {
                    // Up to eight members are drawn from fifteen names, so repeats are common,
                    // both of the exact name and of another spelling. These are the cases in which
                    // the filter has to drop or keep the same departments as the lookup on the
                    // whole object.
                    const std::string name = Pick(
                        random, {"caseDepartments", "case_departments", "CASEDEPARTMENTS",
                                 "casenumber", "caseNumber", "casenumbershort", "case_number_short",
                                 "caseheadword", "casecategory", "caseinfo", "Case-Info",
                                 "casetime", "caselat", "caselocation", "operator"});
                    // The three spellings listed above get a list of departments in about three of
                    // four cases. A new spelling has to be added here too, or it would only ever
                    // get one of the plain values.
                    const bool departments = name == "caseDepartments" ||
                                             name == "case_departments" ||
                                             name == "CASEDEPARTMENTS";
                    const std::string value = departments && random() % 4 != 0
                                                  ? "[" + Repeated(random, 4, department) + "]"
                                                  : scalar();
                    return "\"" + name + "\":" + value;
                  }) +
         "}";
}

TEST(BodyAsRecord, HoldsOnGeneratedDocuments) {
  // The fixed seed repeats the same documents from run to run of one build. Another standard
  // library or compiler may produce different ones, since neither the distribution's algorithm nor
  // the order in which the joined strings are evaluated is fixed by the language.
  std::mt19937 random(19);
  for (int i = 0; i < 3000; ++i) {
    const std::string document = GeneratedDocument(random);
    Result<std::string> body = buildJSONBodyFromBytes(document, "alarm.json");
    // Both assertions print the document, which is enough to repeat a failure without the
    // generator, and being fatal they stop at the first one. This one comes first because
    // RecordBody needs a document that decodes.
    ASSERT_TRUE(body.ok()) << document << ": " << body.error().text();
    ASSERT_EQ(*body, RecordBody(document)) << document;
  }
}

}  // namespace
}  // namespace tavel
