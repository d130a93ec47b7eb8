// Any byte string: the reader must not crash, hang or overflow its stack; whatever it accepts
// must write out as JSON that reads back to the same tree and writes again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/json/reader.h"
#include "support/json/writer.h"
#include "support/unicode.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavel;
  using namespace tavel::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Value> value = Parse(text);
  const Result<Object> object = ParseObject(text);
  if (!value.ok()) {
    Check(!value.error().text().empty());
    Check(!object.ok() && object.error().text() == value.error().text());
    return 0;
  }
  Check(object.ok() == (value->is_object() || value->is_null()));

  const std::string written = Write(*value);
  Check(tavel::unicode::IsValidUtf8(written));
  for (char c : written) Check(static_cast<unsigned char>(c) >= 0x20);
  Result<Value> again = Parse(written);
  Check(again.ok());
  Check(*again == *value);
  // Byte equality also covers what == cannot see: the sign of zero.
  Check(Write(*again) == written);
  return 0;
}
