#include "config/config_file.h"

#include <array>
#include <string>

#include "support/json/reader.h"
#include "support/json/writer.h"
#include "support/unicode.h"

namespace tavel {

namespace {

struct Field {
  std::string_view key;
  std::string Config::*member;
};

// Record order, which is also the order of the written file.
constexpr std::array<Field, 5> kFields = {{
    {"api_key", &Config::ApiKey},
    {"api_url", &Config::ApiUrl},
    {"pdf_dir", &Config::PdfDir},
    {"json_dir", &Config::JsonDir},
    {"quarantine_dir", &Config::QuarantineDir},
}};

std::string_view kindName(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::kBool:
      return "a JSON boolean";
    case json::Value::Kind::kNumber:
      return "a JSON number";
    case json::Value::Kind::kArray:
      return "a JSON array";
    case json::Value::Kind::kObject:
      return "a JSON object";
    default:
      return "a JSON value";
  }
}

}  // namespace

LoadedConfig DecodeConfigFile(std::string_view bytes) {
  // Only the syntax of members other than the five counts: a number too
  // large for a double in a key the program ignores must not keep the
  // daemon from starting.
  Result<json::Members> doc = json::ParseMembers(bytes, {.numberRange = false});
  if (!doc.ok()) return {Config{}, std::move(doc).error()};

  // A member fills the field its name spells, exactly or in other letter
  // case («API_KEY» for "api_key"); of several members for one field the
  // later one in the file wins, whatever their spellings.
  std::array<const json::Value*, kFields.size()> chosen{};
  for (const auto& [name, value] : *doc) {
    const std::string lower = unicode::SimpleLower(name);
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (name == kFields[i].key || lower == kFields[i].key) chosen[i] = &value;
    }
  }

  LoadedConfig loaded;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const json::Value* value = chosen[i];
    if (value == nullptr || value->is_null()) continue;
    if (value->is_string()) {
      loaded.config.*kFields[i].member = value->as_string();
    } else if (loaded.status.ok()) {
      // The first type error is reported; the remaining fields are still
      // taken over.
      loaded.status = Error("cannot read " + std::string(kindName(*value)) +
                            " into the string field " + std::string(kFields[i].key));
    }
  }
  return loaded;
}

std::string FormatConfigFile(const Config& cfg) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    out.append("  ");
    json::AppendQuoted(out, kFields[i].key);
    out.append(": ");
    json::AppendQuoted(out, cfg.*kFields[i].member);
    if (i + 1 < kFields.size()) out.push_back(',');
    out.push_back('\n');
  }
  out.push_back('}');
  return out;
}

}  // namespace tavel
