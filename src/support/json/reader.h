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

// Whether Parse accepts `text` (with Parse's error when it does not),
// keeping nothing of the value: a check that a document is complete costs
// no tree.
Status Validate(std::string_view text);

// As Parse, but the top-level value must be an object; a top-level null
// reads as an empty object. Anything else is a type error ("cannot read a
// JSON array into an object").
Result<Object> ParseObject(std::string_view text);

// Decides what ParseObject keeps of each member of a top-level object, for
// a caller that needs a few members of a document that may be huge: every
// byte is still read and checked, but a member it does not want is never
// held, and an array it takes one element at a time is never held whole.
// Called on the reading thread, in document order.
class MemberFilter {
 public:
  enum class Keep {
    kNothing,   // the member is left out of the object
    kWhole,     // read as ParseObject reads it
    kElements,  // an array's elements go to Element as each is complete,
                // and the member reads as an empty array; a value of
                // another kind is read whole
  };

  // A member named `name` comes next; again for each duplicate.
  virtual Keep Member(std::string_view name) = 0;
  // The next element of the array of the member last answered kElements.
  virtual void Element(Value element) = 0;

 protected:
  ~MemberFilter() = default;
};

// As ParseObject, keeping of each top-level member what `filter` asks for.
// Accepts exactly the documents ParseObject accepts, with the same errors;
// of a top-level value other than an object only its kind is kept.
Result<Object> ParseObject(std::string_view text, MemberFilter& filter);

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
