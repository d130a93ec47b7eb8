#include "config/config_file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>

#include "support/edit_distance.h"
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

// The word with letter case, "_" and "-" taken out.
std::string folded(std::string_view name) {
  std::string out = unicode::SimpleLower(name);
  std::erase_if(out, [](char c) { return c == '_' || c == '-'; });
  return out;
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
  LoadedConfig loaded;
  for (const auto& [name, value] : *doc) {
    const std::string lower = unicode::SimpleLower(name);
    bool known = false;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (name == kFields[i].key || lower == kFields[i].key) {
        chosen[i] = &value;
        known = true;
      }
    }
    if (!known && std::find(loaded.unknownKeys.begin(), loaded.unknownKeys.end(), name) ==
                      loaded.unknownKeys.end()) {
      loaded.unknownKeys.push_back(name);
    }
  }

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

std::optional<std::string_view> closestConfigKey(std::string_view name) {
  const std::string word = folded(name);
  std::optional<std::string_view> best;
  std::size_t bestDistance = 0;
  bool tie = false;
  for (const Field& field : kFields) {
    const std::string key = folded(field.key);
    const std::size_t distance = EditDistance(word, key);
    if (distance > std::max<std::size_t>(1, std::min(word.size(), key.size()) / 3)) continue;
    if (best && distance == bestDistance) tie = true;
    if (!best || distance < bestDistance) {
      best = field.key;
      bestDistance = distance;
      tie = false;
    }
  }
  if (tie) return std::nullopt;
  return best;
}

std::string unknownKeyWarning(std::string_view name) {
  std::string out = "unknown key ";
  json::AppendQuoted(out, name);
  out += " ignored";
  if (const std::optional<std::string_view> key = closestConfigKey(name)) {
    out += "; did you mean \"" + std::string(*key) + "\"?";
  }
  return out;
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

std::string ConfigDigest(const Config& cfg) {
  const std::string bytes = FormatConfigFile(cfg);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace tavel
