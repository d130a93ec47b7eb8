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
  Result<json::Object> doc = json::ParseObject(bytes);
  if (!doc.ok()) return {Config{}, std::move(doc).error()};

  // Which member fills a field: the member named exactly like the key wins
  // over every other spelling, wherever it stands; the reader has already
  // let the later of two equal names win. Only without an exact name does a
  // spelling that differs in letter case count («API_KEY» for "api_key").
  // Two such spellings are two different names, and the decoded object keeps
  // no document order between different names, so a fixed rule decides
  // between them: the bytewise greatest name («Api_Key» over «API_KEY»).
  std::array<const json::Value*, kFields.size()> exact{};
  std::array<const json::Value*, kFields.size()> folded{};
  for (const auto& [name, value] : *doc) {
    bool is_exact = false;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (name == kFields[i].key) {
        exact[i] = &value;
        is_exact = true;
      }
    }
    if (is_exact) continue;
    const std::string lower = unicode::SimpleLower(name);
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      // The object iterates in bytewise name order, so the last assignment
      // is the greatest name.
      if (lower == kFields[i].key) folded[i] = &value;
    }
  }

  LoadedConfig loaded;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const json::Value* value = exact[i] != nullptr ? exact[i] : folded[i];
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
