#include "mapping/incident_record.h"

#include <algorithm>
#include <array>
#include <span>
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

std::string_view textOf(const json::Value* value) {
  return value != nullptr && value->is_string() ? std::string_view(value->as_string())
                                                : std::string_view();
}

// The incident record of one alarm document. A member copied unchanged from
// the document points into it; the members made here are kept alongside.
// applyMapping copies the members into an object, while buildJSONBody writes
// them out directly, which spares the body a copy of every value; both read
// this one mapping, so they cannot disagree. Holds pointers into itself and
// into the document, which must outlive it.
class RecordMembers {
 public:
  struct Member {
    std::string_view key;
    const json::Value* value;  // nullptr for incidentInformed, which departments() holds
  };

  explicit RecordMembers(const json::Object& source) : departments_(source) {
    // Every row and the short number search the same top level.
    const KeyIndex top(source);
    for (const FieldMapping& field : defaultFieldMapping) {
      if (const json::Value* found = top.Resolve(field.sourcePath)) set(field.targetKey, found);
    }

    std::string text(textOf(get("incidentTitle")));
    text.append(" ").append(textOf(get("incidentCategory")));
    std::string keywords = extractNormalizedKeywords(unicode::TrimWhiteSpace(text));
    if (!keywords.empty()) {
      category_ = std::move(keywords);
      set("incidentCategory", &category_);
    }

    const std::string_view shortNumber = textOf(top.Find("casenumbershort"));
    if (!shortNumber.empty()) {
      id_ = std::string(shortNumber);
      set("incidentId", &id_);
    }

    if (const json::Value* id = get("incidentId"); id != nullptr && id->is_string()) {
      static const json::Value kNoStart;
      const json::Value* start = get("incidentStart");
      // Built in full before it replaces id_, which `id` may be.
      std::string built = buildIncidentId(id->as_string(), start != nullptr ? *start : kNoStart);
      id_ = std::move(built);
      set("incidentId", &id_);
    }

    if (!departments_.empty()) set("incidentInformed", nullptr);

    std::sort(members_.begin(), members_.begin() + static_cast<std::ptrdiff_t>(count_),
              [](const Member& a, const Member& b) { return a.key < b.key; });
  }

  RecordMembers(const RecordMembers&) = delete;
  RecordMembers& operator=(const RecordMembers&) = delete;

  // In the order the record's members are written: bytewise by name.
  std::span<const Member> members() const { return {members_.data(), count_}; }
  const InformedDepartments& departments() const { return departments_; }

 private:
  const json::Value* get(std::string_view key) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (members_[i].key == key) return members_[i].value;
    }
    return nullptr;
  }

  void set(std::string_view key, const json::Value* value) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (members_[i].key == key) {
        members_[i].value = value;
        return;
      }
    }
    members_[count_++] = {key, value};
  }

  // The table's targets and the departments; the other members made here
  // replace targets of the table.
  std::array<Member, defaultFieldMapping.size() + 1> members_;
  std::size_t count_ = 0;
  json::Value category_;
  json::Value id_;
  InformedDepartments departments_;
};

}  // namespace

json::Object applyMapping(const json::Object& source) {
  const RecordMembers parts(source);
  json::Object record;
  for (const auto& [key, value] : parts.members()) {
    record.emplace_hint(record.end(), std::string(key),
                        value != nullptr ? *value : json::Value(parts.departments().ToArray()));
  }
  return record;
}

Result<std::string> buildJSONBodyFromBytes(std::string_view bytes, std::string_view fileName) {
  Result<json::Object> source = json::ParseObject(bytes);
  if (!source.ok()) {
    std::string context = "invalid JSON in ";
    context.append(fileName);
    return Error::Wrap(context, std::move(source).error());
  }
  const RecordMembers parts(*source);
  std::string body;
  body.reserve(1024);  // a whole incident record, in one allocation
  body.push_back('{');
  for (const auto& [key, value] : parts.members()) {
    if (body.size() > 1) body.push_back(',');
    json::AppendQuoted(body, key);
    body.push_back(':');
    if (value != nullptr) {
      json::AppendValue(body, *value);
    } else {
      parts.departments().AppendJSON(body);
    }
  }
  body.push_back('}');
  return body;
}

Result<std::string> buildJSONBody(const std::string& filePath) {
  Result<std::string> bytes = ReadFile(filePath);
  if (!bytes.ok()) return std::move(bytes).error();
  return buildJSONBodyFromBytes(*bytes, BaseName(filePath));
}

}  // namespace tavel
