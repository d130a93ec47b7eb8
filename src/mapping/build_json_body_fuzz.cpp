// Any bytes give either a whole body, which reads back as the record, or
// the "invalid JSON in" error; never a crash, a hang or runaway memory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "mapping/incident_record.h"
#include "support/json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tavel::Result<std::string> body = tavel::buildJSONBodyFromBytes(bytes, "alarm.json");
  if (!body.ok()) {
    if (body.error().text().rfind("invalid JSON in alarm.json: ", 0) != 0 ||
        body.error().cause() == nullptr) {
      std::fprintf(stderr, "unexpected error: %s\n", body.error().text().c_str());
      std::abort();
    }
    return 0;
  }
  // The body reads back as exactly the record it was written from.
  const tavel::Result<tavel::json::Object> written = tavel::json::ParseObject(*body);
  if (!written.ok() || *written != tavel::applyMapping(tavel::json::ParseObject(bytes).value())) {
    std::fprintf(stderr, "body does not read back as the record: %s\n", body->c_str());
    std::abort();
  }
  return 0;
}
