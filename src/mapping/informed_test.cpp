/*
 * Checks which departments and vehicles become entries and how oddly shaped input is passed over.
 * The tests call Informed, which builds the entries and also compares the directly written text
 * with what the JSON writer makes of them. A test that looks only at emptiness or size therefore
 * still checks the full text. Entry builds the expected objects.
 */
#include "mapping/informed.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json/writer.h"

namespace tavel {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Takes any value, not just an array, so that tests can also pass a list of the wrong shape.
Object WithDepartments(Value departments) {
  return Object{{"caseDepartments", std::move(departments)}};
}

// buildInformed, checking on the way that the departments written straight
// into a body read exactly like the entries written by the JSON writer.
Array Informed(const Object& source) {
  Array entries = buildInformed(source);
  std::string written;
  InformedDepartments(source).AppendJSON(written);
  // The entries are copied into the Value because they are still to be returned.
  EXPECT_EQ(written, json::Write(Value(entries)));
  return entries;
}

Value Entry(const char* department, Value informedAt, Value vehicles) {
  return Object{{"department", department},
                {"informedAt", std::move(informedAt)},
                {"vehicles", std::move(vehicles)}};
}

TEST(BuildInformed, NoUsableDepartmentListGivesNothing) {
  EXPECT_TRUE(Informed(Object{}).empty());
  // The object would be a usable department inside an array, but by itself it is not taken as a
  // list of one.
  for (const Value& departments :
       {Value(), Value(Object{{"viewName", "x"}}), Value("Nord"), Value(Array{})}) {
    EXPECT_TRUE(Informed(WithDepartments(departments)).empty());
  }
}

TEST(BuildInformed, DepartmentsIsNotAPath) {
  // The name is looked up at the top level only; "case" holding "Departments" does not add up to
  // "caseDepartments".
  EXPECT_TRUE(Informed(Object{{"case", Object{{"Departments", Array{Object{{"viewName", "N"}}}}}}})
                  .empty());
}

TEST(BuildInformed, ElementsWithoutANameAreSkipped) {
  // The first four are not objects, and the array among them is not searched for the good
  // department it holds. The rest are objects without a non-empty string as name; a valid alarm
  // time does not make up for that.
  const Array departments{"Rettungsdienst",
                          7,
                          nullptr,
                          Array{Object{{"viewName", "N"}}},
                          Object{},
                          Object{{"viewName", ""}, {"alarmedAt", "2024-05-17T14:34:00+02:00"}},
                          Object{{"viewName", 3}},
                          Object{{"viewName", nullptr}},
                          Object{{"viewName", Object{}}}};
  EXPECT_TRUE(Informed(WithDepartments(departments)).empty());
}

TEST(BuildInformed, NameAloneGivesNullTimeAndNullVehicles) {
  EXPECT_EQ(Informed(WithDepartments(Array{Object{{"viewName", "Löschzug Süd"}}})),
            Array{Entry("Löschzug Süd", nullptr, nullptr)});
}

TEST(BuildInformed, VehiclesNeverAnEmptyArray) {
  // Each value leaves the vehicle count at 0, including the array with three elements, none of
  // which has a usable name.
  for (const Value& vehicles :
       {Value(Array{}), Value(Array{Object{{"typ", "MTW"}}, Object{{"viewName", ""}}, "HLF"}),
        Value(Object{{"viewName", "HLF 20"}}), Value("HLF 20"), Value()}) {
    const Array departments{Object{{"viewName", "Nord"}, {"caseVehicles", vehicles}}};
    EXPECT_EQ(Informed(WithDepartments(departments)), Array{Entry("Nord", nullptr, nullptr)});
  }
}

TEST(BuildInformed, VehicleLabelsCarryANonEmptyTypeInParentheses) {
  // Seven elements give five labels: the one without a name and the bare string are dropped. A
  // type of 5 or "" leaves the name alone. Nothing is trimmed, so two spaces count as a type and
  // the spaces around "KdoW" stay.
  const Array vehicles{Object{{"viewName", "HLF 20"}, {"typ", "HLF"}},
                       Object{{"viewName", "DLK 23/12"}},
                       Object{{"typ", "MTW"}},
                       Object{{"viewName", "RTW"}, {"typ", 5}},
                       Object{{"viewName", "ELW"}, {"typ", ""}},
                       Object{{"viewName", " KdoW "}, {"typ", "  "}},
                       "LF 10"};
  const Array departments{Object{{"viewName", "Nord"}, {"caseVehicles", vehicles}}};
  EXPECT_EQ(Informed(WithDepartments(departments)),
            Array{Entry("Nord", nullptr,
                        Array{"HLF 20 (HLF)", "DLK 23/12", "RTW", "ELW", " KdoW  (  )"})});
}

TEST(BuildInformed, MemberNamesAreReadTolerantly) {
  // Every level is spelled differently from the code's own names; "Alarmed-At", for example, meets
  // "alarmedAt" as "alarmedat".
  const Object source{
      {"case_departments",
       Array{Object{{"view_name", "Nord"},
                    {"Alarmed-At", "14:33"},
                    {"CASEVEHICLES", Array{Object{{"ViewName", "HLF 20"}, {"TYP", "HLF"}}}}}}}};
  EXPECT_EQ(Informed(source), Array{Entry("Nord", "14:33", Array{"HLF 20 (HLF)"})});
}

TEST(BuildInformed, AlarmTimePassesUnchanged) {
  // The time is handed on whatever its JSON type, with no parsing or conversion to a string.
  for (const Value& alarmedAt : {Value(1715949185), Value(Object{{"at", "14:33"}}), Value(true),
                                 Value(nullptr), Value("gestern")}) {
    const Array departments{Object{{"viewName", "Nord"}, {"alarmedAt", alarmedAt}}};
    EXPECT_EQ(Informed(WithDepartments(departments)), Array{Entry("Nord", alarmedAt, nullptr)});
  }
}

TEST(BuildInformed, EveryNamedDepartmentInDocumentOrder) {
  const Array departments{Object{{"viewName", "Nord"}, {"alarmedAt", 1}}, "skipped",
                          Object{{"viewName", "Süd"}},
                          Object{{"viewName", "Nord"}, {"alarmedAt", 2}}};
  // The two entries named "Nord" are not merged. The extra parentheses keep the commas between the
  // entries from splitting the macro's arguments.
  EXPECT_EQ(Informed(WithDepartments(departments)),
            (Array{Entry("Nord", 1, nullptr), Entry("Süd", nullptr, nullptr),
                   Entry("Nord", 2, nullptr)}));
}

TEST(BuildInformed, TextsThatNeedEscapesAreWrittenAsTheWriterWould) {
  // The inputs mix quotes, a backslash, control characters, U+2028, markup characters and a lone
  // UTF-8 lead byte, the last as a name. The nested alarm time lists "z" before "a", so member
  // order is compared too.
  const Array vehicles{Object{{"viewName", "HLF \"20\""}, {"typ", "<A&B>\u2028"}},
                       Object{{"viewName", "RTW\n1"}}};
  const Array departments{Object{{"viewName", "Nord \\ Süd"},
                                 {"alarmedAt", Object{{"z", Array{1.5, nullptr}}, {"a", "\x01"}}},
                                 {"caseVehicles", vehicles}},
                          Object{{"viewName", "\xC3"}, {"alarmedAt", nullptr}}};
  // The size only shows that both departments were kept; the comparison of the texts happens
  // inside Informed.
  EXPECT_EQ(Informed(WithDepartments(departments)).size(), 2u);
}

}  // namespace
}  // namespace tavel
