#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/value.h"

namespace tavel {

// The member of an alarm document that lists the departments.
inline constexpr std::string_view kDepartmentsMember = "caseDepartments";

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
  friend class InformedText;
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

  InformedDepartments() = default;

  // Adds the entry of one element of `caseDepartments`, if it makes one.
  void add(const json::Value& department);
  // Appends the entry of departments_[d]; `label` is scratch space.
  void appendEntry(std::string& out, std::size_t d, std::string& label) const;
  static void makeLabel(std::string& label, const Vehicle& vehicle);

  std::vector<Department> departments_;
  std::vector<Vehicle> vehicles_;
};

// The text InformedDepartments::AppendJSON writes, made one element of
// `caseDepartments` at a time as a reader hands them over, so that a huge
// array is never held as a tree: each element can be dropped once added.
class InformedText {
 public:
  // Room for `bytes` of text, taken before the first Add.
  void Reserve(std::size_t bytes) { text_.reserve(bytes); }

  // The next element of the array.
  void Add(const json::Value& department);

  // No element made an entry.
  bool empty() const { return text_.empty(); }

  // The whole text, "[" to "]", given up to the caller, who may build the
  // request body around it in place; empty when no element made an entry.
  std::string Take();

 private:
  InformedDepartments one_;  // the element being added, reused
  std::string label_;
  std::string text_;  // "[" and the entries so far, without the closing "]"
};

}  // namespace tavel
