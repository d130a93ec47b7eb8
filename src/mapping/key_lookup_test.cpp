/*
 * Checks the tolerant name lookup: the normal form itself, lookups by one name or several, dotted
 * paths, and the index that must answer like the plain scan. Lookups return pointers into the
 * searched object, so comparing two results compares addresses and proves that the same member was
 * found, not merely an equal value. For the same reason a test that reads through the pointer
 * keeps its object in a local variable, while temporaries serve only for comparisons with nullptr.
 */
#include "mapping/key_lookup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tavel {
namespace {

using json::Array;
using json::Object;
using json::Value;

struct NormalFormCase {
  const char* name;
  const char* normal;
};

class NormalizeKeyNameTest : public testing::TestWithParam<NormalFormCase> {};

TEST_P(NormalizeKeyNameTest, DropsUnderscoresAndHyphensAndLowerCases) {
  EXPECT_EQ(normalizeKeyName(GetParam().name), GetParam().normal);
}

// Only the ASCII "_" and "-" are dropped; spaces, dots and the Unicode dashes stay. Lower-casing
// can change the length in bytes: the Kelvin sign takes three and becomes a one-byte "k". The last
// expected text is split in two because a hex escape takes in every hex digit that follows, and
// "b" is one.
INSTANTIATE_TEST_SUITE_P(
    Names, NormalizeKeyNameTest,
    testing::Values(
        NormalFormCase{"case_Number", "casenumber"}, NormalFormCase{"CASE-NUMBER", "casenumber"},
        NormalFormCase{"Case-_-Number", "casenumber"}, NormalFormCase{"casenumber", "casenumber"},
        NormalFormCase{"case number", "case number"}, NormalFormCase{"case.number", "case.number"},
        NormalFormCase{"case\u2010num\u2212ber\u2015", "case\u2010num\u2212ber\u2015"},
        NormalFormCase{"ÄRZTE", "ärzte"},
        NormalFormCase{"\u0130D", "id"},          // capital I with dot above
        NormalFormCase{"\u212AEY", "key"},        // Kelvin sign
        NormalFormCase{"STRA\u1E9EE", "straße"},  // capital sharp s
        NormalFormCase{"_-__", ""}, NormalFormCase{"", ""},
        NormalFormCase{"A\xFF_B",
                       "a\xFF"
                       "b"}));  // stray byte kept

Object WithMember(const std::string& name, Value value) { return Object{{name, std::move(value)}}; }

class MemberNameTest : public testing::TestWithParam<const char*> {};

// The candidate is already in normal form, so only the member spelled "casenumber" is hit by the
// exact lookup; the others are found by the scan that follows it.
TEST_P(MemberNameTest, FoundByCanonicalCandidate) {
  const Object data = WithMember(GetParam(), "F 2.1 240517 0815");
  const Value* found = findKeyCaseInsensitive(data, "casenumber");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, Value("F 2.1 240517 0815"));
}

INSTANTIATE_TEST_SUITE_P(Spellings, MemberNameTest,
                         testing::Values("CaseNumber", "case_number", "CASE-NUMBER", "case-_Number",
                                         "casenumber"));

class NotAMemberNameTest : public testing::TestWithParam<const char*> {};

// The whole normal form has to match: "case" ends too early, "casenumbers" runs on too long, and
// the others differ at some character on the way.
TEST_P(NotAMemberNameTest, NeverMatchedLoosely) {
  EXPECT_EQ(findKeyCaseInsensitive(WithMember(GetParam(), 1), "casenumber"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Spellings, NotAMemberNameTest,
                         testing::Values("case number", " casenumber", "casenumber ", "casenumbers",
                                         "xcasenumber", "case", "case.number", "case\u2010number"));

TEST(FindKeyCaseInsensitive, PresentNullDiffersFromAbsent) {
  const Object data = WithMember("caseinfo", nullptr);
  const Value* present = findKeyCaseInsensitive(data, "caseinfo");
  ASSERT_NE(present, nullptr);
  EXPECT_TRUE(present->is_null());
  EXPECT_EQ(findKeyCaseInsensitive(WithMember("casetime", nullptr), "caseinfo"), nullptr);
  EXPECT_EQ(findKeyCaseInsensitive(Object{}, "caseinfo"), nullptr);
}

TEST(FindKeyCaseInsensitive, NonAsciiNamesCompareAfterSimpleLowerCasing) {
  const Object data = WithMember("ÄRZTE", "x");
  EXPECT_NE(findKeyCaseInsensitive(data, "ärzte"), nullptr);
  // The Kelvin sign lower-cases to an ASCII "k", so a plain ASCII candidate can match a member
  // name that is not ASCII.
  EXPECT_NE(findKeyCaseInsensitive(WithMember("\u212Aey", 1), "KEY"), nullptr);
  // Only case is evened out; "ä" is not reduced to "a".
  EXPECT_EQ(findKeyCaseInsensitive(data, "arzte"), nullptr);
}

// A name made up of dropped characters is a name like any other, with an empty normal form. It
// does not act as a wildcard: "a" fails against it at the first character.
TEST(FindKeyCaseInsensitive, EmptyNormalFormMatchesOnlyEmptyNormalForms) {
  for (const char* name : {"", "_", "-", "__"}) {
    EXPECT_NE(findKeyCaseInsensitive(WithMember(name, 1), ""), nullptr) << name;
    EXPECT_NE(findKeyCaseInsensitive(WithMember(name, 1), "-_"), nullptr) << name;
  }
  EXPECT_EQ(findKeyCaseInsensitive(WithMember("a", 1), ""), nullptr);
  EXPECT_EQ(findKeyCaseInsensitive(WithMember("", 1), "a"), nullptr);
}

TEST(FindKeyCaseInsensitive, StrayBytesJoinedByDroppingAHyphenCompareAsTheirCharacter) {
  // "\xC3" "\x84" is Ä once the hyphen between the two bytes is gone.
  EXPECT_NE(findKeyCaseInsensitive(WithMember("\xC3-\x84rzte", 1), "ärzte"), nullptr);
  // The scan meets an invalid byte at "\xC3" and falls back to this full normal form, so the
  // lookup above depends on this result.
  EXPECT_EQ(normalizeKeyName("\xC3-\x84rzte"), "ärzte");
}

TEST(FindKeyCaseInsensitive, AnyCandidateMayMatch) {
  const Object data{{"caseinfo", "info"}, {"casetime", "t"}};
  // "other" matches no member and no candidate is spelled exactly like one, so "caseinfo" is found
  // through its normal form.
  const Value* found = findKeyCaseInsensitive(data, {"other", "CASE_INFO", "case-info"});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, Value("info"));
  // With no candidates there is nothing to match, and the result is nullptr whatever the object
  // holds.
  EXPECT_EQ(findKeyCaseInsensitive(data, std::initializer_list<std::string_view>{}), nullptr);
}

TEST(FindKeyCaseInsensitive, SeveralMatchingMembersGiveOneOfThem) {
  const Object data{{"caseNumber", "one"}, {"case_number", "two"}, {"other", "three"}};
  const Value* found = findKeyCaseInsensitive(data, "casenumber");
  ASSERT_NE(found, nullptr);
  // Either member is accepted here; which one wins is settled in
  // OfSeveralMatchesTheExactSpellingWins.
  EXPECT_TRUE(*found == Value("one") || *found == Value("two"));
}

// {"a": {"b": 1}, "list": [{"b": 2}], "nothing": null, "a.b": 3, "": {"": 4}}
Object Nested() {
  // The member named "a.b" is a decoy: the path "a.b" must give the 1 inside "a", not this 3. The
  // empty name holds an object whose "_" also normalises to nothing, for paths with empty
  // segments.
  return Object{{"a", Object{{"b", 1}}},
                {"list", Array{Object{{"b", 2}}}},
                {"nothing", nullptr},
                {"text", "t"},
                {"a.b", 3},
                {"", Object{{"_", 4}}}};
}

// The optional keeps apart a member that is found and holds JSON null, as with the path "nothing",
// and a path that finds no member.
struct PathCase {
  const char* path;
  std::optional<Value> expected;  // nullopt: not found
};

class ResolvePathTest : public testing::TestWithParam<PathCase> {};

TEST_P(ResolvePathTest, FollowsObjectsOnly) {
  const Object data = Nested();
  const Value* found = resolvePath(data, GetParam().path);
  // The index is a temporary, but the pointer it returns leads into `data` and stays good after
  // the index is gone.
  EXPECT_EQ(KeyIndex(data).Resolve(GetParam().path), found);
  if (!GetParam().expected) {
    EXPECT_EQ(found, nullptr);
    return;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, *GetParam().expected);
}

// A path is split at its dots before any name is normalised: "a_.-b" becomes "a_" and "-b", which
// match "a" and "b". A path of "." is two empty names and leads to 4, while "" is a single empty
// name and gives the object around it. "a." looks for an empty name inside "a" and finds none.
INSTANTIATE_TEST_SUITE_P(
    Paths, ResolvePathTest,
    testing::Values(PathCase{"A.B", Value(1)}, PathCase{"a_.-b", Value(1)},
                    PathCase{"a", Value(Object{{"b", 1}})},
                    PathCase{"list", Value(Array{Object{{"b", 2}}})},
                    PathCase{"nothing", Value(nullptr)},
                    PathCase{"a.b.c", std::nullopt},   // 1 is not an object
                    PathCase{"a.x", std::nullopt},     // no such member
                    PathCase{"list.b", std::nullopt},  // arrays are never entered
                    PathCase{"list.0", std::nullopt},  // and have no index syntax
                    PathCase{"nothing.b", std::nullopt}, PathCase{"text.b", std::nullopt},
                    PathCase{".", Value(4)},  // empty segments name empty names
                    PathCase{"-._", Value(4)}, PathCase{"", Value(Object{{"_", 4}})},
                    PathCase{"a.", std::nullopt}, PathCase{"x", std::nullopt}));

// The members cover the ways in which a stored normal form could differ from the scan: two names
// sharing one form, letters that change when lower-cased, a stray byte that is kept, bytes that
// join into "ä" once the hyphen goes, an empty name and a null value.
TEST(KeyIndex, FindsWhatTheScanFinds) {
  const Object data{{"caseNumber", "one"}, {"case_number", "two"}, {"\u212AEY", 1},
                    {"\u00C4rzte", 2},     {"A\xFF-B", 3},         {"", 4},
                    {"x\xC3-\xA4", 5},     {"nothing", nullptr}};
  const KeyIndex index(data);
  for (const char* candidate : {"casenumber", "CASE-NUMBER", "case_number", "caseNumber", "key",
                                "\u212Aey", "ärzte", "ÄRZTE",
                                "a\xFF"
                                "b",
                                "", "_", "xä", "x\xC3\xA4", "nothing", "absent"}) {
    EXPECT_EQ(index.Find(candidate), findKeyCaseInsensitive(data, candidate)) << candidate;
  }
}

TEST(FindKeyCaseInsensitive, OfSeveralMatchesTheExactSpellingWins) {
  // All three names normalise to "casenumber". In name order upper case comes first, so
  // "CASENUMBER" is the one found when no spelling fits exactly, as for "case-number".
  const Object data{{"CASENUMBER", 1}, {"caseNumber", 2}, {"case_number", 3}};
  for (const auto& [candidate, expected] :
       std::vector<std::pair<std::string_view, int>>{{"case_number", 3},
                                                     {"caseNumber", 2},
                                                     {"CASENUMBER", 1},
                                                     {"case-number", 1}}) {  // else the first
    const Value* found = findKeyCaseInsensitive(data, candidate);
    ASSERT_NE(found, nullptr) << candidate;
    EXPECT_EQ(*found, Value(expected)) << candidate;
    // Exact spellings are tried for all candidates before any scan, so an unmatched name ahead of
    // the right one changes nothing.
    EXPECT_EQ(findKeyCaseInsensitive(data, {"other", candidate}), found) << candidate;
    EXPECT_EQ(KeyIndex(data).Find(candidate), found) << candidate;
  }
}

// The path is cut at the dot first and never tried as a whole name, so the lookup asks for "a",
// which does not exist.
TEST(ResolvePath, MemberWhoseNameHoldsADotIsUnreachable) {
  EXPECT_EQ(resolvePath(Object{{"a.b", 1}}, "a.b"), nullptr);
}

// The path is followed in a loop rather than by recursion, so its depth does not use up the stack.
TEST(ResolvePath, DescendsAsDeepAsThePathGoes) {
  Value nested = 7;
  std::string path = "x";
  for (int i = 0; i < 2000; ++i) {
    Object level;
    // Each level takes over the previous one by move; a copy would duplicate the whole tree built
    // so far at each of the 2000 steps. The member is "X" and the path says "x", so each step
    // needs the tolerant match.
    level.emplace("X", std::move(nested));
    nested = std::move(level);
    // The path starts with one name, so the first round adds none: 1 plus 1999 names for 2000
    // levels.
    if (i > 0) path += ".x";
  }
  const Value* found = resolvePath(nested.as_object(), path);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, Value(7));
}

}  // namespace
}  // namespace tavel
