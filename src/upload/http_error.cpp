#include "upload/http_error.h"

#include <memory>

namespace tavel {

Error NewHTTPError(std::int64_t statusCode, std::string body) {
  std::string text = "HTTP Error: status code " + std::to_string(statusCode) + ", body: " + body;
  return Error(std::move(text), std::make_shared<const HTTPError>(statusCode, std::move(body)));
}

}  // namespace tavel
