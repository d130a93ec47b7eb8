#include "mapping/informed.h"

#include <string>
#include <string_view>

#include "mapping/key_lookup.h"

namespace tavel {

namespace {

// The member's text when it is a string; empty for anything else.
std::string_view stringMember(const json::Object& object, std::string_view name) {
  const json::Value* value = findKeyCaseInsensitive(object, name);
  if (value == nullptr || !value->is_string()) return {};
  return value->as_string();
}

json::Value vehicleLabels(const json::Object& department) {
  const json::Value* vehicles = findKeyCaseInsensitive(department, "caseVehicles");
  if (vehicles == nullptr || !vehicles->is_array()) return nullptr;
  json::Array labels;
  labels.reserve(vehicles->as_array().size());
  for (const json::Value& vehicle : vehicles->as_array()) {
    if (!vehicle.is_object()) continue;
    const std::string_view name = stringMember(vehicle.as_object(), "viewName");
    if (name.empty()) continue;
    std::string label(name);
    const std::string_view type = stringMember(vehicle.as_object(), "typ");
    if (!type.empty()) label.append(" (").append(type).append(")");
    labels.emplace_back(std::move(label));
  }
  if (labels.empty()) return nullptr;
  return labels;
}

}  // namespace

json::Array buildInformed(const json::Object& source) {
  json::Array informed;
  const json::Value* departments = findKeyCaseInsensitive(source, "caseDepartments");
  if (departments == nullptr || !departments->is_array()) return informed;
  informed.reserve(departments->as_array().size());
  for (const json::Value& department : departments->as_array()) {
    if (!department.is_object()) continue;
    const json::Object& fields = department.as_object();
    const std::string_view name = stringMember(fields, "viewName");
    if (name.empty()) continue;
    const json::Value* alarmedAt = findKeyCaseInsensitive(fields, "alarmedAt");
    json::Object entry;
    entry.emplace("department", std::string(name));
    entry.emplace("informedAt", alarmedAt != nullptr ? *alarmedAt : json::Value());
    entry.emplace("vehicles", vehicleLabels(fields));
    informed.emplace_back(std::move(entry));
  }
  return informed;
}

}  // namespace tavel
