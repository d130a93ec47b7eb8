#include "mapping/incident_record.h"

#include <type_traits>
#include <utility>

#include "mapping/informed.h"
#include "mapping/key_lookup.h"
#include "mapping/keywords.h"
#include "support/files.h"
#include "support/json/reader.h"
#include "support/json/writer.h"
#include "support/unicode.h"

namespace tavel {

namespace {

const json::Value* member(const json::Object& record, std::string_view key) {
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &it->second;
}

std::string_view textOf(const json::Value* value) {
  return value != nullptr && value->is_string() ? std::string_view(value->as_string())
                                                : std::string_view();
}

void set(json::Object& record, std::string_view key, json::Value value) {
  record.insert_or_assign(std::string(key), std::move(value));
}

// The mapping proper. `Source` is const json::Object when the caller keeps
// the document (values are copied) and json::Object when the document is
// thrown away afterwards (values are moved out of it: no row reads a member
// that another row or a later step reads again).
template <typename Source>
json::Object mapRecord(Source& source) {
  auto take = [](auto& value) -> json::Value {
    if constexpr (std::is_const_v<Source>) {
      return value;
    } else {
      return std::move(value);
    }
  };

  // Every row and the short number search the same top level.
  const KeyIndex top(source);
  json::Object record;
  for (const FieldMapping& field : defaultFieldMapping) {
    if (const json::Value* found = top.Resolve(field.sourcePath)) {
      // The index hands out read-only pointers into `source`; `take` only
      // moves from it when the source is ours to empty.
      set(record, field.targetKey, take(const_cast<json::Value&>(*found)));
    }
  }

  std::string text(textOf(member(record, "incidentTitle")));
  text.append(" ").append(textOf(member(record, "incidentCategory")));
  std::string keywords = extractNormalizedKeywords(unicode::TrimWhiteSpace(text));
  if (!keywords.empty()) set(record, "incidentCategory", std::move(keywords));

  const std::string_view shortNumber = textOf(top.Find("casenumbershort"));
  if (!shortNumber.empty()) set(record, "incidentId", std::string(shortNumber));

  const auto id = record.find("incidentId");
  if (id != record.end() && id->second.is_string()) {
    static const json::Value kNoStart;
    const json::Value* start = member(record, "incidentStart");
    id->second = buildIncidentId(id->second.as_string(), start != nullptr ? *start : kNoStart);
  }

  json::Array informed = buildInformed(source);
  if (!informed.empty()) set(record, "incidentInformed", std::move(informed));
  return record;
}

}  // namespace

json::Object applyMapping(const json::Object& source) { return mapRecord(source); }

Result<std::string> buildJSONBodyFromBytes(std::string_view bytes, std::string_view fileName) {
  Result<json::Object> source = json::ParseObject(bytes);
  if (!source.ok()) {
    std::string context = "invalid JSON in ";
    context.append(fileName);
    return Error::Wrap(context, std::move(source).error());
  }
  return json::Write(json::Value(mapRecord(*source)));
}

Result<std::string> buildJSONBody(const std::string& filePath) {
  Result<std::string> bytes = ReadFile(filePath);
  if (!bytes.ok()) return std::move(bytes).error();
  return buildJSONBodyFromBytes(*bytes, BaseName(filePath));
}

}  // namespace tavel
