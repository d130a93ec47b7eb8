#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json/value.h"
#include "support/result.h"

namespace tavel::json {

// Decodes one JSON text (RFC 8259, strict): nothing but white space around
// the value, no byte-order mark, no comments. Later duplicate members win;
// invalid UTF-8 bytes and lone surrogate escapes become U+FFFD; raw control
// characters in strings are invalid; numbers are the nearest double, one too
// large for a double is invalid and one too small reads as zero; nesting
// deeper than kMaxDepth arrays and objects is invalid. Error texts are short
// and name the 0-based byte offset where reading stopped, e.g. "invalid
// character 'x' looking for beginning of value at offset 12", "number 1e400
// out of range at offset 3", "unexpected end of JSON input". Any byte string
// is safe to pass, NUL bytes included.
Result<Value> Parse(std::string_view text);

// As Parse, but the top-level value must be an object; a top-level null
// reads as an empty object. Anything else is a type error ("cannot read a
// JSON array into an object").
Result<Object> ParseObject(std::string_view text);

// Members of a top-level object in document order, duplicate names kept
// (each with its own value), for a caller whose own rules decide between
// names that differ in spelling. With `numberRange` false a number too large
// for a double is only checked for its syntax (it reads as an infinity): a
// caller that ignores a member must not fail on its value. A top-level null
// reads as no members; any other non-object is the type error of
// ParseObject.
using Members = std::vector<std::pair<std::string, Value>>;
struct MembersOptions {
  bool numberRange = true;
};
Result<Members> ParseMembers(std::string_view text, MembersOptions options = {});

inline constexpr int kMaxDepth = 10000;

}  // namespace tavel::json
