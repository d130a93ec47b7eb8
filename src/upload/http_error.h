#pragma once

#include <cstdint>
#include <string>

#include "support/error.h"

namespace tavel {

// The detail of an answer whose status is not 2xx: the final status code and
// the whole answer body as received (decoded when it came compressed). Found
// anywhere in a cause chain with Error::Find<HTTPError>().
struct HTTPError : ErrorDetail {
  HTTPError(std::int64_t status_code, std::string body)
      : StatusCode(status_code), Body(std::move(body)) {}

  std::int64_t StatusCode;
  std::string Body;
};

// "HTTP Error: status code <code>, body: <body>", carrying an HTTPError.
Error NewHTTPError(std::int64_t statusCode, std::string body);

}  // namespace tavel
