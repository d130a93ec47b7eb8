// Decodes arbitrary bytes as a configuration file and checks what must hold
// for any input: no crash; a failed read that still carries values came from
// a well-formed JSON document; decoded texts are valid UTF-8; the written form
// of a decoded record reads back unchanged; normalising changes nothing but
// ApiUrl, leaves the record alone on failure and is idempotent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config_file.h"
#include "config/validate.h"
#include "support/json/reader.h"
#include "support/unicode.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

bool AllValidUtf8(const tavel::Config& c) {
  for (const std::string* s : {&c.ApiKey, &c.ApiUrl, &c.PdfDir, &c.JsonDir, &c.QuarantineDir}) {
    if (!tavel::unicode::IsValidUtf8(*s)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const tavel::LoadedConfig loaded = tavel::DecodeConfigFile(bytes);
  const tavel::Config& cfg = loaded.config;
  Check(AllValidUtf8(cfg));
  if (!loaded.status.ok()) {
    // Only a type error inside a well-formed document keeps values.
    if (!(cfg == tavel::Config{})) Check(tavel::json::Parse(bytes).ok());
    return 0;
  }

  const tavel::LoadedConfig again = tavel::DecodeConfigFile(tavel::FormatConfigFile(cfg));
  Check(again.status.ok() && again.config == cfg);

  tavel::Config normalised = cfg;
  if (!tavel::NormalizeConfig(normalised).ok()) {
    Check(normalised == cfg);
    return 0;
  }
  tavel::Config expected = cfg;
  expected.ApiUrl = normalised.ApiUrl;
  Check(normalised == expected);
  tavel::Config twice = normalised;
  Check(tavel::NormalizeConfig(twice).ok() && twice == normalised);
  return 0;
}
