#pragma once

#include <string>
#include <string_view>

#include "support/json/value.h"

namespace tavel::json {

// Compact JSON: no white space, members in bytewise name order, strings
// escaped by AppendQuoted, numbers by AppendNumber.
std::string Write(const Value& value);
void AppendValue(std::string& out, const Value& value);

// Appends `text` as a quoted JSON string: \" \\ \b \f \n \r \t, other
// control characters as \u00xx, < > & as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, each byte that is not valid UTF-8 as \ufffd.
void AppendQuoted(std::string& out, std::string_view text);

// Shortest digits that read back as the same double; plain decimal for zero
// and magnitudes in [1e-6, 1e21), exponent form (1e-7, 1.5e+21) otherwise;
// negative zero as -0. Infinity and NaN, which no document can hold, are
// written as null.
void AppendNumber(std::string& out, double number);

}  // namespace tavel::json
