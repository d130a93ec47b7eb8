/*
 * Builds the error for an answer that is not a success, as readable text plus an HTTPError detail,
 * and shortens that detail's body for records.
 */
#include "upload/http_error.h"

#include <algorithm>
#include <memory>

namespace tavel {

Error NewHTTPError(std::int64_t statusCode, std::string body) {
  // Measured before the body is moved from, since the order in which arguments are evaluated is
  // not fixed.
  const auto length = static_cast<std::int64_t>(body.size());
  return NewHTTPError(statusCode, std::move(body), length);
}

Error NewHTTPError(std::int64_t statusCode, std::string body, std::int64_t bodyLength) {
  std::string text = "HTTP Error: status code " + std::to_string(statusCode) + ", body: " + body;
  return Error(std::move(text),
               std::make_shared<const HTTPError>(statusCode, std::move(body), bodyLength));
}

std::string RecordedBody(const HTTPError& rejected) {
  const std::string& body = rejected.Body;
  const bool whole = rejected.BodyLength == static_cast<std::int64_t>(body.size());
  if (whole && body.size() <= kRecordedBody) return body;
  std::size_t shown = std::min(body.size(), kRecordedBody);
  // Back to the first byte of a UTF-8 sequence, at most three steps.
  for (int i = 0; i < 3 && shown > 0 && shown < body.size() &&
                  (static_cast<unsigned char>(body[shown]) & 0xC0) == 0x80;
       ++i) {
    // With 4095 ASCII bytes and then a three-byte character, byte 4096 is a continuation byte, so
    // the cut moves back to 4095 and the character is left out whole.
    --shown;
  }
  std::string out = body.substr(0, shown);
  if (rejected.BodyLength >= 0) {
    out += " ... (" + std::to_string(rejected.BodyLength - static_cast<std::int64_t>(shown)) +
           " more bytes not shown)";
  } else {
    out += " ... (more than " + std::to_string(body.size() - shown) +
           " more bytes not shown; the rest of the answer was not read)";
  }
  return out;
}

}  // namespace tavel
