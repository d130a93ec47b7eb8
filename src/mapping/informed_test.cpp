#include "mapping/informed.h"

#include <gtest/gtest.h>

namespace tavel {
namespace {

using json::Array;
using json::Object;
using json::Value;

Object WithDepartments(Value departments) {
  return Object{{"caseDepartments", std::move(departments)}};
}

Value Entry(const char* department, Value informedAt, Value vehicles) {
  return Object{{"department", department},
                {"informedAt", std::move(informedAt)},
                {"vehicles", std::move(vehicles)}};
}

TEST(BuildInformed, NoUsableDepartmentListGivesNothing) {
  EXPECT_TRUE(buildInformed(Object{}).empty());
  for (const Value& departments :
       {Value(), Value(Object{{"viewName", "x"}}), Value("Nord"), Value(Array{})}) {
    EXPECT_TRUE(buildInformed(WithDepartments(departments)).empty());
  }
}

TEST(BuildInformed, DepartmentsIsNotAPath) {
  EXPECT_TRUE(
      buildInformed(Object{{"case", Object{{"Departments", Array{Object{{"viewName", "N"}}}}}}})
          .empty());
}

TEST(BuildInformed, ElementsWithoutANameAreSkipped) {
  const Array departments{"Rettungsdienst",
                          7,
                          nullptr,
                          Array{Object{{"viewName", "N"}}},
                          Object{},
                          Object{{"viewName", ""}, {"alarmedAt", "2024-05-17T14:34:00+02:00"}},
                          Object{{"viewName", 3}},
                          Object{{"viewName", nullptr}},
                          Object{{"viewName", Object{}}}};
  EXPECT_TRUE(buildInformed(WithDepartments(departments)).empty());
}

TEST(BuildInformed, NameAloneGivesNullTimeAndNullVehicles) {
  EXPECT_EQ(buildInformed(WithDepartments(Array{Object{{"viewName", "Löschzug Süd"}}})),
            Array{Entry("Löschzug Süd", nullptr, nullptr)});
}

TEST(BuildInformed, VehiclesNeverAnEmptyArray) {
  for (const Value& vehicles :
       {Value(Array{}), Value(Array{Object{{"typ", "MTW"}}, Object{{"viewName", ""}}, "HLF"}),
        Value(Object{{"viewName", "HLF 20"}}), Value("HLF 20"), Value()}) {
    const Array departments{Object{{"viewName", "Nord"}, {"caseVehicles", vehicles}}};
    EXPECT_EQ(buildInformed(WithDepartments(departments)), Array{Entry("Nord", nullptr, nullptr)});
  }
}

TEST(BuildInformed, VehicleLabelsCarryANonEmptyTypeInParentheses) {
  const Array vehicles{Object{{"viewName", "HLF 20"}, {"typ", "HLF"}},
                       Object{{"viewName", "DLK 23/12"}},
                       Object{{"typ", "MTW"}},
                       Object{{"viewName", "RTW"}, {"typ", 5}},
                       Object{{"viewName", "ELW"}, {"typ", ""}},
                       Object{{"viewName", " KdoW "}, {"typ", "  "}},
                       "LF 10"};
  const Array departments{Object{{"viewName", "Nord"}, {"caseVehicles", vehicles}}};
  EXPECT_EQ(buildInformed(WithDepartments(departments)),
            Array{Entry("Nord", nullptr,
                        Array{"HLF 20 (HLF)", "DLK 23/12", "RTW", "ELW", " KdoW  (  )"})});
}

TEST(BuildInformed, MemberNamesAreReadTolerantly) {
  const Object source{
      {"case_departments",
       Array{Object{{"view_name", "Nord"},
                    {"Alarmed-At", "14:33"},
                    {"CASEVEHICLES", Array{Object{{"ViewName", "HLF 20"}, {"TYP", "HLF"}}}}}}}};
  EXPECT_EQ(buildInformed(source), Array{Entry("Nord", "14:33", Array{"HLF 20 (HLF)"})});
}

TEST(BuildInformed, AlarmTimePassesUnchanged) {
  for (const Value& alarmedAt : {Value(1715949185), Value(Object{{"at", "14:33"}}), Value(true),
                                 Value(nullptr), Value("gestern")}) {
    const Array departments{Object{{"viewName", "Nord"}, {"alarmedAt", alarmedAt}}};
    EXPECT_EQ(buildInformed(WithDepartments(departments)),
              Array{Entry("Nord", alarmedAt, nullptr)});
  }
}

TEST(BuildInformed, EveryNamedDepartmentInDocumentOrder) {
  const Array departments{Object{{"viewName", "Nord"}, {"alarmedAt", 1}}, "skipped",
                          Object{{"viewName", "Süd"}},
                          Object{{"viewName", "Nord"}, {"alarmedAt", 2}}};
  EXPECT_EQ(buildInformed(WithDepartments(departments)),
            (Array{Entry("Nord", 1, nullptr), Entry("Süd", nullptr, nullptr),
                   Entry("Nord", 2, nullptr)}));
}

}  // namespace
}  // namespace tavel
