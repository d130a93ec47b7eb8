// normalizeBaseURL on arbitrary text: no crash, an accepted URL comes out as
// http:// or https:// with a non-empty host part, and normalising the result
// gives it back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/validate.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const tavel::Result<std::string> url = tavel::normalizeBaseURL(raw);
  if (!url.ok()) return 0;
  const std::string& out = *url;
  const bool http = out.rfind("http://", 0) == 0 && out.size() > 7;
  const bool https = out.rfind("https://", 0) == 0 && out.size() > 8;
  Check(http || https);
  const tavel::Result<std::string> again = tavel::normalizeBaseURL(out);
  Check(again.ok() && *again == out);
  return 0;
}
