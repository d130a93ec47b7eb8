/*
 * Pins down the mapping's text rules from the outside: a table of inputs and exact outputs goes
 * through each of three public functions, with single tests for what a table does not fit. The
 * identifier tests pass through extractShortId and extractDate together, since buildIncidentId
 * calls both, while the date table then exercises the scanner alone. Cases share no state, so
 * their order is free. A rejected input shows as an empty string or, for identifiers, as the
 * unchanged text.
 */
#include "mapping/keywords.h"

#include <gtest/gtest.h>

namespace tavel {
namespace {

using json::Object;
using json::Value;

// A malformed pattern does not throw in RE2; it only turns ok() false, and the Quiet option keeps
// it from being logged. The group counts matter because the callers read groups by fixed index: an
// added group would shift the later ones.
TEST(Patterns, CompileAtStart) {
  EXPECT_TRUE(casenumberRe.ok()) << casenumberRe.error();
  EXPECT_TRUE(keywordRe.ok()) << keywordRe.error();
  EXPECT_EQ(casenumberRe.NumberOfCapturingGroups(), 3);
  EXPECT_EQ(keywordRe.NumberOfCapturingGroups(), 2);
}

// Shared by the keyword and the date tables; an empty `expected` means no keyword found or no date
// accepted.
struct TextCase {
  std::string text;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase. The quotation marks make outer white space visible in a failure.
void PrintTo(const TextCase& c, std::ostream* os) { *os << "«" << c.text << "»"; }

class KeywordsTest : public testing::TestWithParam<TextCase> {};

TEST_P(KeywordsTest, NormalisedJoinedWithoutRepeats) {
  EXPECT_EQ(extractNormalizedKeywords(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, KeywordsTest,
    testing::Values(
        TextCase{"B 3 Wohnungsbrand B3", "B 3"}, TextCase{"THL1 Person in Notlage", "THL 1"},
        TextCase{"b2", "B 2"}, TextCase{"son hilfe", "SONSTIGES HILFE"},
        TextCase{"Son 2", "SONSTIGES 2"},
        TextCase{"Sonstiges Sicherheitswache", "SONSTIGES SICHERHEITSWACHE"},
        TextCase{"RD First  Responder", "RD FIRST  RESPONDER"},
        TextCase{"RDFIRST RESPONDER", "RD FIRST RESPONDER"}, TextCase{"B BMA", "B BMA"},
        TextCase{"INF BMA", "INF BMA"}, TextCase{"THL Wassernot 2", "THL WASSERNOT 2"},
        TextCase{"THL Wasser3", "THL WASSER3"}, TextCase{"INF / B 2 / RD 1", "INF / B 2 / RD 1"},
        TextCase{"B 2 B2 b 2", "B 2"}, TextCase{"RD 1 RD", "RD 1 / RD"},
        TextCase{"B THL 1", "B / THL 1"}, TextCase{"B: Zimmerbrand", "B"},
        TextCase{"RD-Einsatz", "RD"}, TextCase{"B 12", "B"}, TextCase{"B 0", "B"},
        TextCase{"THL WASSER 12", "THL WASSER"}, TextCase{"SON PSNV (A)", "SONSTIGES PSNV"},
        TextCase{"SON PSNV(B)Z", "SONSTIGES PSNV(B)"}, TextCase{"ßB 1", "B 1"},
        TextCase{"Brand", ""}, TextCase{"BMA", ""}, TextCase{"INFO", ""}, TextCase{"SONST", ""},
        TextCase{"B12", ""}, TextCase{"THL_1", ""}, TextCase{"PSNV", ""}, TextCase{"", ""},
        // The long s folds to S, but is no ASCII word character:
        // nothing stands before it to make a boundary at the start.
        TextCase{"\u017Fon hilfe", ""}, TextCase{"X\u017Fon hilfe", "SONSTIGES HILFE"},
        TextCase{"\u00C4RD 1", "RD 1"},
        // Only the outer white space of a qualifier goes; the
        // inner is kept as written, tabs and line feeds included.
        TextCase{"RD first\t\nresponder", "RD FIRST\t\nRESPONDER"},
        TextCase{"THL Wasser\t2 THL WASSER 2", "THL WASSER\t2 / THL WASSER 2"},
        // No boundary inside a run of word characters, however the
        // search got there; a qualifier running into a word falls
        // back to the class alone.
        TextCase{"B1B 2", ""}, TextCase{"B 1 B 1x RD", "B 1 / B / RD"},
        TextCase{"SON PSNV (\u212A)x", "SONSTIGES PSNV (\u212A)"}));

// Four classes times nine levels give 36 distinct keywords. The first eight fill the array in
// extractNormalizedKeywords, and the ninth, "B 9", moves them into the set.
TEST(Keywords, RepeatsDroppedHoweverManyDistinctOnesCameFirst) {
  std::string text;
  std::string expected;
  for (const char* keyword : {"B", "THL", "RD", "INF"}) {
    for (int qualifier = 1; qualifier <= 9; ++qualifier) {
      const std::string one = std::string(keyword) + " " + std::to_string(qualifier);
      // The trailing space separates the keywords: in "B 1B 2" no boundary would lie between 1 and
      // B.
      text += one + " ";
      expected += (expected.empty() ? "" : " / ") + one;
    }
  }
  // The repeats reach back both to a keyword first held in the array (B 1) and to ones that went
  // straight into the set (RD 9, INF 5).
  EXPECT_EQ(extractNormalizedKeywords(text + "b 1 rd 9 inf 5 B 1"), expected);
}

struct IdCase {
  std::string id;
  std::string expected;
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << "«" << c.id << "»"; }

class IncidentIdTest : public testing::TestWithParam<IdCase> {};

TEST_P(IncidentIdTest, ShortenedAndDatedByTheStart) {
  // The start is the same for every case, so the date in the result comes from it and not from the
  // six digits in the identifier: "B 10.02 231224 7" still gives 2024-05-17.
  EXPECT_EQ(buildIncidentId(GetParam().id, Value("2024-05-17T14:32:10+02:00")),
            GetParam().expected);
}

// The pattern must cover the whole text, and `$` does not match before a final newline. A trailing
// space therefore leaves the identifier unshortened, and the joining space makes two. An empty
// identifier still gets that space, hence " 2024-05-17".
INSTANTIATE_TEST_SUITE_P(
    Ids, IncidentIdTest,
    testing::Values(IdCase{"F 2.1 240517 0815", "F0815 2024-05-17"},
                    IdCase{"B 10.02 231224 7", "B7 2024-05-17"},
                    IdCase{"F  2.1  240517  0815", "F0815 2024-05-17"},
                    IdCase{"F\t2.1\t240517 \t0815", "F0815 2024-05-17"},
                    IdCase{"_ 2.1 240517 9", "_9 2024-05-17"},
                    IdCase{"F 2.1 240517 0815 ", "F 2.1 240517 0815  2024-05-17"},
                    IdCase{"F 2 240517 0815", "F 2 240517 0815 2024-05-17"},
                    IdCase{"F 2.1 24051 0815", "F 2.1 24051 0815 2024-05-17"},
                    IdCase{"FW 2.1 240517 0815", "FW 2.1 240517 0815 2024-05-17"},
                    IdCase{"2024-0815", "2024-0815 2024-05-17"}, IdCase{"", " 2024-05-17"},
                    IdCase{"F 2.1 240517 0815\n", "F 2.1 240517 0815\n 2024-05-17"},
                    IdCase{"\u00C4 2.1 240517 0815", "\u00C4 2.1 240517 0815 2024-05-17"}));

TEST(IncidentId, StartWithoutDateLeavesTheShortIdentifierAlone) {
  for (const Value& start : {Value(), Value(1715949130), Value("2024-05-17 14:32:10"),
                             Value(Object{{"casetime", "2024-05-17"}})}) {
    EXPECT_EQ(buildIncidentId("F 2.1 240517 0815", start), "F0815");
    // The joining space is added only along with a date, so nothing at all remains here.
    EXPECT_EQ(buildIncidentId("", start), "");
  }
}

class DateTest : public testing::TestWithParam<TextCase> {};

// The written day is kept without conversion: 23:30 at -05:00 is already 18 May in UTC, yet gives
// the 17th.
TEST_P(DateTest, FirstTenCharactersOfAnAcceptedForm) {
  EXPECT_EQ(extractDate(Value(GetParam().text)), GetParam().expected);
}

// A fault anywhere in the time or zone discards the date too. The zone limits are inclusive and
// separate, so +24:60 passes while +25:00 and +02:61 do not. An hour takes at most two digits:
// "123:00:00" reads 12 and then finds 3 instead of a colon.
INSTANTIATE_TEST_SUITE_P(
    Starts, DateTest,
    testing::Values(
        TextCase{"2024-05-17T14:32:10+02:00", "2024-05-17"},
        TextCase{"2024-05-17T23:30:00-05:00", "2024-05-17"},
        TextCase{"2024-05-17T14:32:10.123Z", "2024-05-17"},
        TextCase{"2024-05-17T14:32:10,5", "2024-05-17"},
        TextCase{"2024-05-17T14:32:10", "2024-05-17"},
        TextCase{"2024-05-17T9:05:00Z", "2024-05-17"}, TextCase{"2024-05-17", "2024-05-17"},
        TextCase{"2024-02-29", "2024-02-29"}, TextCase{"2000-02-29", "2000-02-29"},
        TextCase{"2024-12-31T23:59:59.999999999+24:60", "2024-12-31"},
        TextCase{"2024-01-31T00:00:00,0-00:00", "2024-01-31"}, TextCase{"2023-02-29", ""},
        TextCase{"2024-02-30", ""}, TextCase{"1900-02-29", ""}, TextCase{"2024-04-31", ""},
        TextCase{"2024-00-10", ""}, TextCase{"2024-13-10", ""}, TextCase{"2024-05-00", ""},
        TextCase{"2024-05-17 14:32:10", ""}, TextCase{"2024-05-17T14:32Z", ""},
        TextCase{"2024-05-17T14:32:10+0200", ""}, TextCase{"2024-05-17T14:32:10+02", ""},
        TextCase{"2024-05-17T14:32:10z", ""}, TextCase{"2024-05-17t14:32:10Z", ""},
        TextCase{"2024-05-17T24:00:00Z", ""}, TextCase{"2024-05-17T123:00:00Z", ""},
        TextCase{"2024-05-17T14:60:00Z", ""}, TextCase{"2024-05-17T14:32:60Z", ""},
        TextCase{"2024-05-17T14:32:10.", ""}, TextCase{"2024-05-17T14:32:10.5.5", ""},
        TextCase{"2024-05-17T14:32:10+25:00", ""}, TextCase{"2024-05-17T14:32:10+02:61", ""},
        TextCase{"2024-05-17T14:32:10Z+02:00", ""}, TextCase{"2024-05-17T", ""},
        TextCase{"2024-5-17", ""}, TextCase{"17.05.2024 14:32", ""}, TextCase{" 2024-05-17", ""},
        TextCase{"2024-05-17 ", ""}, TextCase{"2024-05-17\n", ""}, TextCase{"", ""}));

// The type is tested before any text is read, and containers are not searched, even when they hold
// a valid date.
TEST(Date, OnlyStringsHoldDates) {
  EXPECT_EQ(extractDate(Value(1715949130)), "");
  EXPECT_EQ(extractDate(Value()), "");
  EXPECT_EQ(extractDate(Value(Object{{"date", "2024-05-17"}})), "");
  EXPECT_EQ(extractDate(Value(json::Array{"2024-05-17"})), "");
}

}  // namespace
}  // namespace tavel
