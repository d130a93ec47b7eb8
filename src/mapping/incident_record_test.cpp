#include "mapping/incident_record.h"

#include <gtest/gtest.h>

namespace tavel {
namespace {

using json::Array;
using json::Object;
using json::Value;

struct MappingCase {
  const char* name;
  Object source;
  Object record;
};

void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class ApplyMappingTest : public testing::TestWithParam<MappingCase> {};

TEST_P(ApplyMappingTest, BuildsTheRecord) {
  EXPECT_EQ(applyMapping(GetParam().source), GetParam().record);
}

const char* const kStart = "2024-05-17T14:32:10+02:00";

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

TEST(ApplyMapping, LeavesTheSourceAlone) {
  const Object source{{"casenumber", "F 2.1 240517 0815"},
                      {"caseheadword", "B 3"},
                      {"caseDepartments", Array{Object{{"viewName", "Nord"}}}}};
  const Object copy = source;
  (void)applyMapping(source);
  EXPECT_EQ(source, copy);
}

}  // namespace
}  // namespace tavel
