/*
 * Reads the department list of an alarm document and gives it out either as a JSON tree or
 * directly as text. Reading fills two flat vectors: a department holds views and a pointer into
 * the document, and finds its vehicles as a run of neighbours in the second vector. ToArray and
 * AppendJSON walk the same data and share makeLabel, so a change to the members of one must be
 * made in the other. InformedText sends one element at a time through the same add and
 * appendEntry.
 */
#include "mapping/informed.h"

#include "mapping/key_lookup.h"
#include "support/json/writer.h"

namespace tavel {

namespace {

// The member's text when it is a string; empty for anything else.
std::string_view stringMember(const json::Object& object, std::string_view name) {
  const json::Value* value = findKeyCaseInsensitive(object, name);
  if (value == nullptr || !value->is_string()) return {};
  return value->as_string();
}

}  // namespace

InformedDepartments::InformedDepartments(const json::Object& source) {
  const json::Value* departments = findKeyCaseInsensitive(source, kDepartmentsMember);
  if (departments == nullptr || !departments->is_array()) return;
  departments_.reserve(departments->as_array().size());
  for (const json::Value& department : departments->as_array()) add(department);
}

void InformedDepartments::add(const json::Value& department) {
  if (!department.is_object()) return;
  const json::Object& fields = department.as_object();
  const std::string_view name = stringMember(fields, "viewName");
  // stringMember gives an empty view for a missing member and for a non-string, so this one test
  // covers both as well as an empty name.
  if (name.empty()) return;
  // The start is taken before any vehicle is pushed: with 3 vehicles stored and 2 usable ones
  // here, the entry gets start 3 and count 2. It is an index because vehicles_ may reallocate as
  // it grows.
  Department entry{name, findKeyCaseInsensitive(fields, "alarmedAt"), vehicles_.size(), 0};
  const json::Value* vehicles = findKeyCaseInsensitive(fields, "caseVehicles");
  if (vehicles != nullptr && vehicles->is_array()) {
    for (const json::Value& vehicle : vehicles->as_array()) {
      if (!vehicle.is_object()) continue;
      const std::string_view vehicleName = stringMember(vehicle.as_object(), "viewName");
      if (vehicleName.empty()) continue;
      vehicles_.push_back({vehicleName, stringMember(vehicle.as_object(), "typ")});
    }
  }
  entry.vehicleCount = vehicles_.size() - entry.firstVehicle;
  departments_.push_back(entry);
}

void InformedDepartments::makeLabel(std::string& label, const Vehicle& vehicle) {
  // Assigning rather than appending lets callers pass the same string for label after label.
  label.assign(vehicle.name);
  if (!vehicle.type.empty()) label.append(" (").append(vehicle.type).append(")");
}

json::Array InformedDepartments::ToArray() const {
  json::Array entries;
  entries.reserve(departments_.size());
  for (const Department& department : departments_) {
    json::Value vehicles;  // null when there is none
    if (department.vehicleCount > 0) {
      json::Array labels;
      labels.reserve(department.vehicleCount);
      for (std::size_t i = 0; i < department.vehicleCount; ++i) {
        std::string label;
        makeLabel(label, vehicles_[department.firstVehicle + i]);
        labels.emplace_back(std::move(label));
      }
      vehicles = std::move(labels);
    }
    json::Object entry;
    entry.emplace("department", std::string(department.name));
    // An absent time and one written as JSON null both come out as null.
    entry.emplace("informedAt",
                  department.alarmedAt != nullptr ? *department.alarmedAt : json::Value());
    entry.emplace("vehicles", std::move(vehicles));
    entries.emplace_back(std::move(entry));
  }
  return entries;
}

void InformedDepartments::AppendJSON(std::string& out) const {
  std::string label;
  out.push_back('[');
  for (std::size_t d = 0; d < departments_.size(); ++d) {
    if (d > 0) out.push_back(',');
    appendEntry(out, d, label);
  }
  out.push_back(']');
}

void InformedDepartments::appendEntry(std::string& out, std::size_t d, std::string& label) const {
  // The members in name order, as the writer puts them.
  const Department& department = departments_[d];
  out.append(R"({"department":)");
  json::AppendQuoted(out, department.name);
  out.append(R"(,"informedAt":)");
  if (department.alarmedAt != nullptr) {
    json::AppendValue(out, *department.alarmedAt);
  } else {
    out.append("null");
  }
  out.append(R"(,"vehicles":)");
  if (department.vehicleCount == 0) {
    // This also closes the entry's object, hence the early return.
    out.append("null}");
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < department.vehicleCount; ++i) {
    if (i > 0) out.push_back(',');
    makeLabel(label, vehicles_[department.firstVehicle + i]);
    json::AppendQuoted(out, label);
  }
  out.append("]}");
}

void InformedText::Add(const json::Value& department) {
  // one_ points into `department` only while it is here.
  one_.add(department);
  if (!one_.empty()) {
    // An empty text_ means no entry was written yet, so the first entry opens the array and later
    // ones put a comma before themselves. Skipped elements leave no stray comma.
    text_.push_back(text_.empty() ? '[' : ',');
    one_.appendEntry(text_, 0, label_);
  }
  // Both are emptied so that the next element is again departments_[0] with its vehicles from
  // index 0, and no view into this element stays behind.
  one_.departments_.clear();
  one_.vehicles_.clear();
}

std::string InformedText::Take() {
  // Without entries no "[" was written, so the result stays empty, where AppendJSON would write
  // "[]".
  if (!text_.empty()) text_.push_back(']');
  return std::move(text_);
}

json::Array buildInformed(const json::Object& source) {
  return InformedDepartments(source).ToArray();
}

}  // namespace tavel
