#include "mapping/incident_record.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <utility>
#include <vector>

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

constexpr std::string_view kShortNumberMember = "casenumbershort";

// The incident record of one alarm document. A member copied unchanged from
// the document points into it; the members made here are kept alongside.
// applyMapping copies the members into an object, while buildJSONBody writes
// them out directly, which spares the body a copy of every value; both read
// this one mapping, so they cannot disagree. Holds pointers into itself and
// into the document, which must outlive it. The departments are the
// caller's: `informed` says whether the document has any.
class RecordMembers {
 public:
  struct Member {
    std::string_view key;
    const json::Value* value;  // nullptr for incidentInformed, which the caller writes
  };

  RecordMembers(const json::Object& source, bool informed) {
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

    const std::string_view shortNumber = textOf(top.Find(kShortNumberMember));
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

    if (informed) set("incidentInformed", nullptr);

    std::sort(members_.begin(), members_.begin() + static_cast<std::ptrdiff_t>(count_),
              [](const Member& a, const Member& b) { return a.key < b.key; });
  }

  RecordMembers(const RecordMembers&) = delete;
  RecordMembers& operator=(const RecordMembers&) = delete;

  // In the order the record's members are written: bytewise by name.
  std::span<const Member> members() const { return {members_.data(), count_}; }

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
};

// Keeps, while an alarm document is read, only what its record is made of,
// so that a huge document never becomes a tree of its own size: the members
// the field table and the short number name, and of the departments only
// the text of their entries, made one department at a time. Members are
// told apart by their normal form, the one every tolerant lookup compares,
// so the lookups on the kept object find what they would find on the whole.
class RecordSource final : public json::MemberFilter {
 public:
  explicit RecordSource(std::size_t documentSize) : documentSize_(documentSize) {}

  Keep Member(std::string_view name) override {
    finishDepartments();
    const std::string normal = normalizeKeyName(name);
    if (normal == departmentsNormal()) {
      // A later duplicate replaces the departments of an earlier one.
      if (const auto it = departments_.find(name); it != departments_.end()) {
        departments_.erase(it);
      }
      currentName_.assign(name);
      return Keep::kElements;
    }
    const auto& wanted = wantedNormals();
    return std::find(wanted.begin(), wanted.end(), normal) != wanted.end() ? Keep::kWhole
                                                                           : Keep::kNothing;
  }

  void Element(json::Value element) override {
    // A large document is mostly its departments, and their entries take
    // about as many bytes: room for that many spares the text the copies
    // of growing, which for a huge document would double its peak.
    if (!reserved_) {
      current_.Reserve(documentSize_);
      reserved_ = true;
    }
    current_.Add(element);
  }

  // The text of the departments the record takes from `source`, the object
  // read through this filter: those of the member that the lookup in
  // InformedDepartments picks. Empty when there is none.
  std::string TakeInformed(const json::Object& source) {
    finishDepartments();
    const json::Value* found = findKeyCaseInsensitive(source, kDepartmentsMember);
    if (found == nullptr || !found->is_array()) return {};
    for (const auto& [name, value] : source) {
      if (&value != found) continue;
      const auto it = departments_.find(name);
      return it != departments_.end() ? std::move(it->second) : std::string();
    }
    return {};
  }

 private:
  static const std::string& departmentsNormal() {
    static const std::string normal = normalizeKeyName(kDepartmentsMember);
    return normal;
  }

  // The top-level names the record reads: the first step of each path of
  // the field table, and the short number.
  static const std::vector<std::string>& wantedNormals() {
    static const std::vector<std::string> normals = [] {
      std::vector<std::string> all;
      for (const FieldMapping& field : defaultFieldMapping) {
        all.push_back(normalizeKeyName(field.sourcePath.substr(0, field.sourcePath.find('.'))));
      }
      all.push_back(normalizeKeyName(kShortNumberMember));
      return all;
    }();
    return normals;
  }

  // Files the departments of the member read last, if it made any entry:
  // members with none (most spellings a document may repeat) cost nothing.
  void finishDepartments() {
    if (current_.empty()) return;
    departments_.insert_or_assign(std::move(currentName_), current_.Take());
    current_ = InformedText();
  }

  std::size_t documentSize_;
  bool reserved_ = false;  // once per document, for the first departments
  InformedText current_;
  std::string currentName_;
  std::map<std::string, std::string, std::less<>> departments_;  // by exact member name
};

}  // namespace

json::Object applyMapping(const json::Object& source) {
  const InformedDepartments departments(source);
  const RecordMembers parts(source, !departments.empty());
  json::Object record;
  for (const auto& [key, value] : parts.members()) {
    record.emplace_hint(record.end(), std::string(key),
                        value != nullptr ? *value : json::Value(departments.ToArray()));
  }
  return record;
}

Result<std::string> buildJSONBodyFromBytes(std::string_view bytes, std::string_view fileName) {
  RecordSource kept(bytes.size());
  Result<json::Object> source = json::ParseObject(bytes, kept);
  if (!source.ok()) {
    std::string context = "invalid JSON in ";
    context.append(fileName);
    return Error::Wrap(context, std::move(source).error());
  }
  std::string informed = kept.TakeInformed(*source);
  const RecordMembers parts(*source, !informed.empty());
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
      // The departments' text may be most of the body: what is written so
      // far goes in front of it rather than the text being copied.
      informed.insert(0, body);
      body = std::move(informed);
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
