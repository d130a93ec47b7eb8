#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/value.h"

namespace tavel {

// The departments alerted for an incident, read tolerantly from the alarm
// document's `caseDepartments`: one entry per department with a non-empty
// name, in document order, each an object with exactly the members
// "department" (string), "informedAt" (the alarm time as written, or null)
// and "vehicles" (labels «name (type)», or null when there is none — never an
// empty array). Elements of an unexpected shape are skipped; the result is
// empty when no department qualifies.
json::Array buildInformed(const json::Object& source);

// The same departments as found in the document, before any entry is made:
// names and alarm times point into the document, which must outlive this.
// The request body is written from it directly, without the entries' copies.
class InformedDepartments {
 public:
  explicit InformedDepartments(const json::Object& source);

  bool empty() const { return departments_.empty(); }

  // The entries, as buildInformed returns them.
  json::Array ToArray() const;

  // Appends exactly what json::Write makes of ToArray().
  void AppendJSON(std::string& out) const;

 private:
  struct Vehicle {
    std::string_view name;
    std::string_view type;  // empty: the label is the name alone
  };
  struct Department {
    std::string_view name;
    const json::Value* alarmedAt;  // nullptr when absent
    std::size_t firstVehicle;      // its vehicles in vehicles_
    std::size_t vehicleCount;
  };

  static void makeLabel(std::string& label, const Vehicle& vehicle);

  std::vector<Department> departments_;
  std::vector<Vehicle> vehicles_;
};

}  // namespace tavel
