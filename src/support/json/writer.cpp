/*
 * Turns a Value into compact JSON by appending to a string the caller owns. AppendValue walks the
 * tree with its own stack, sends strings and member names through AppendQuoted and numbers through
 * AppendNumber, and adds the brackets, commas and colons itself. Nothing already in the string is
 * changed, so calls can be chained to build a larger text.
 */
#include "support/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/unicode.h"

namespace tavel::json {
namespace {

// What AppendQuoted does with a byte: copy it, escape it, or look at the UTF-8 sequence it starts.
enum ByteClass : std::uint8_t { kRaw, kEscape, kMultiByte };

// Filled at compile time, so the scan in AppendQuoted costs one lookup per byte. JSON would allow
// < > & raw; escaped, they cannot form a tag when the text is embedded in HTML. 0x7F meets neither
// test and stays raw.
constexpr std::array<ByteClass, 256> kByteClass = [] {
  std::array<ByteClass, 256> table{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
      table[b] = kEscape;
    } else if (b >= 0x80) {
      table[b] = kMultiByte;
    } else {
      table[b] = kRaw;
    }
  }
  return table;
}();

void AppendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  // Bytes from run up to i are checked and go out unchanged, in one append once something needs
  // replacing or the text ends. For a<b the run "a" is copied at '<', the escape follows, and run
  // restarts at 'b'.
  for (;;) {
    while (i < size && kByteClass[bytes[i]] == kRaw) ++i;
    if (i == size) break;
    if (kByteClass[bytes[i]] == kEscape) {
      out.append(text.data() + run, i - run);
      AppendEscape(out, bytes[i]);
      run = ++i;
      continue;
    }
    const unicode::Decoded d = unicode::DecodeUtf8(text, i);
    // A valid sequence only lengthens the pending run; the two separators are the exception, being
    // legal in JSON but long barred from JavaScript string literals.
    if (d.valid && d.cp != 0x2028 && d.cp != 0x2029) {
      i += d.len;
      continue;
    }
    out.append(text.data() + run, i - run);
    out += !d.valid ? "\\ufffd" : d.cp == 0x2028 ? "\\u2028" : "\\u2029";
    i += d.len;
    run = i;
  }
  out.append(text.data() + run, size - run);
  out.push_back('"');
}

void AppendNumber(std::string& out, double number) {
  // Infinity and NaN cannot come from a document; null keeps the output valid JSON.
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  // Zero lies below the plain range tested further down and would come out as 0e+0. Since -0.0
  // equals 0, only signbit can tell the two apart.
  if (number == 0) {
    out += std::signbit(number) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits as "[-]d[.ddd]e±xx"; the layout is rebuilt from the digits and
  // the decimal exponent.
  char buf[32];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
  (void)ec;  // 32 bytes always hold the shortest form of a double
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int count = 0;
  // Drops the point: 1.234e-06 leaves the digits 1234 and count 4. A shortest double has at most
  // 17 digits, so the array cannot overflow.
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  ++p;  // the 'e'
  // std::from_chars accepts a minus sign but no plus, so the plus must be skipped first.
  if (*p == '+') ++p;
  int exponent = 0;
  std::from_chars(p, end, exponent);
  const double magnitude = std::fabs(number);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    if (exponent < 0) {
      out += "0.";
      // For 1.234e-6 the exponent -6 gives five zeros, and the result is 0.000001234.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, static_cast<std::size_t>(count));
    } else if (count <= exponent + 1) {
      out.append(digits, static_cast<std::size_t>(count));
      // 1e20 has one digit and exponent 20, so 20 zeros fill it up to the units place.
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
    } else {
      // For 123456.789 the exponent is 5: six digits go before the point and the remaining three
      // after it.
      out.append(digits, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits + exponent + 1, static_cast<std::size_t>(count - exponent - 1));
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(count - 1));
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  // Printing the parsed integer sheds the zero padding of to_chars: e-07 becomes e-7.
  out += std::to_string(std::abs(exponent));
}

void AppendValue(std::string& out, const Value& value) {
  // An open array or object and the element written last; a stack of these instead of recursion
  // keeps deep documents off the call stack.
  struct Open {
    const Array* array;
    Array::const_iterator element;
    const Object* object;
    Object::const_iterator member;
  };
  std::vector<Open> open;
  const Value* next = &value;
  for (;;) {
    switch (next->kind()) {
      case Value::Kind::kNull:
        out += "null";
        break;
      case Value::Kind::kBool:
        out += next->as_bool() ? "true" : "false";
        break;
      case Value::Kind::kNumber:
        AppendNumber(out, next->as_number());
        break;
      case Value::Kind::kString:
        AppendQuoted(out, next->as_string());
        break;
      case Value::Kind::kArray: {
        const Array& array = next->as_array();
        if (array.empty()) {
          out += "[]";
          break;
        }
        out.push_back('[');
        // The stored position is the child about to be written, so the closing loop advances
        // before it looks. This is why empty containers are handled above and never pushed. The
        // null pointer marks which half of the entry is in use.
        open.push_back({&array, array.begin(), nullptr, {}});
        next = &array.front();
        continue;
      }
      case Value::Kind::kObject: {
        const Object& object = next->as_object();
        if (object.empty()) {
          out += "{}";
          break;
        }
        out.push_back('{');
        open.push_back({nullptr, {}, &object, object.begin()});
        AppendQuoted(out, object.begin()->first);
        out.push_back(':');
        next = &object.begin()->second;
        continue;
      }
    }
    // `next` is written: close what it completes, then go on with the following element.
    next = nullptr;
    // One value can complete several levels: after the 1 in [[1]], both arrays close here. The
    // loop stops at the next sibling, or with next still null once the root is done.
    while (next == nullptr && !open.empty()) {
      Open& top = open.back();
      if (top.array != nullptr) {
        if (++top.element != top.array->end()) {
          out.push_back(',');
          next = &*top.element;
        } else {
          out.push_back(']');
          open.pop_back();
        }
      } else if (++top.member != top.object->end()) {
        out.push_back(',');
        AppendQuoted(out, top.member->first);
        out.push_back(':');
        next = &top.member->second;
      } else {
        out.push_back('}');
        open.pop_back();
      }
    }
    if (next == nullptr) return;
  }
}

std::string Write(const Value& value) {
  std::string out;
  out.reserve(1024);  // a whole incident record, in one allocation
  AppendValue(out, value);
  return out;
}

}  // namespace tavel::json
