#pragma once

#include <cstdint>
#include <string>

#include "support/error.h"

namespace tavel {

// The detail of an answer whose status is not 2xx: the final status code and
// the answer body as received (decoded when it came compressed), at most
// kMaxErrorBody bytes of it. Found anywhere in a cause chain with
// Error::Find<HTTPError>().
struct HTTPError : ErrorDetail {
  HTTPError(std::int64_t status_code, std::string body, std::int64_t body_length)
      : StatusCode(status_code), Body(std::move(body)), BodyLength(body_length) {}

  std::int64_t StatusCode;
  std::string Body;
  // The whole body's length in bytes: Body.size() when Body is all of it;
  // more when reading stopped at the limit and the answer told its length;
  // -1 when it stopped there and the length is not known.
  std::int64_t BodyLength;
};

// "HTTP Error: status code <code>, body: <body>", carrying an HTTPError
// whose body is all of `body`, or `bodyLength` bytes long (see HTTPError).
Error NewHTTPError(std::int64_t statusCode, std::string body);
Error NewHTTPError(std::int64_t statusCode, std::string body, std::int64_t bodyLength);

// The body as a record shows it: whole when it is at most kRecordedBody
// bytes, else its first kRecordedBody bytes (cut before a character, never
// inside one) and a note of how much was left out.
inline constexpr std::size_t kRecordedBody = 4096;
std::string RecordedBody(const HTTPError& rejected);

}  // namespace tavel
