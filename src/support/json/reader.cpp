#include "support/json/reader.h"

#include <locale.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/unicode.h"

// Hand-written: no packaged reader repairs invalid UTF-8 and lone surrogates, keeps -0 and limits
// depth all at once.
//
// A single pass over the bytes with an explicit stack of open containers instead of recursion, so
// that the depth limit, not the thread's stack size, decides how deep a document may nest. Strings
// without escapes or invalid bytes are copied in one piece; everything else is appended in runs.

namespace tavel::json {
namespace {

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

// Printable ASCII other than the quote and the backslash: the bytes a string holds as they are.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  for (int b = 0x20; b < 0x80; ++b) table[b] = b != '"' && b != '\\';
  return table;
}();

bool IsPlain(char c) { return kPlainStringByte[static_cast<unsigned char>(c)]; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A byte as error messages show it: printable ASCII in quotes, anything else as '\xNN', so that
// the message stays plain ASCII whatever the document holds.
std::string Printable(char c) {
  const auto b = static_cast<unsigned char>(c);
  char buf[8];
  if (b == '\'' || b == '\\') {
    std::snprintf(buf, sizeof buf, "'\\%c'", b);
  } else if (b >= 0x20 && b < 0x7F) {
    std::snprintf(buf, sizeof buf, "'%c'", b);
  } else {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", b);
  }
  return buf;
}

// Numbers are read with the C locale's decimal point, whatever locale the process has set.
locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHighSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool IsLowSurrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// What becomes of the values completed inside a container: kept in it, dropped after they were
// checked (a member filtered out, and everything inside it), or handed to the filter one by one.
enum class Fate : std::uint8_t { kKeep, kDrop, kHandOver };

// One container still open on the reader's stack, with the member name whose value comes next.
struct Frame {
  Frame(bool object, Fate fate) : is_object(object), fate(fate) {}
  bool is_object;
  Fate fate;
  // The top-level object under a filter: the current member's array goes to the filter.
  bool handOver = false;
  Array array;
  Object object;
  std::string key;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // g++ 12 at -O2 and above loses track of the variant's active member
  // when the value moves out here and warns that it may be uninitialised;
  // value_ always holds a whole value once ReadDocument succeeded.
  // clang has no such warning and rejects the name.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  Result<Value> Read() {
    if (!ReadDocument()) return Error(std::move(error_));
    return std::move(value_);
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  // As Read, but the members of a top-level object go to `members` in
  // document order; the object itself then reads as empty.
  Result<Value> ReadMembers(Members& members, MembersOptions options) {
    members_ = &members;
    numberRange_ = options.numberRange;
    return Read();
  }

  // As Read, with `filter` deciding what is kept of a top-level object's members.
  Result<Value> ReadFiltered(MemberFilter& filter) {
    filter_ = &filter;
    return Read();
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }

  // The scanning loops keep the position in a local: a char read may alias
  // the member, which would otherwise be stored and reloaded at every byte.
  void SkipSpace() {
    std::size_t p = pos_;
    while (p < text_.size() && IsSpace(text_[p])) ++p;
    pos_ = p;
  }

  // Past the longest run of plain string bytes from pos_.
  void SkipPlain() {
    std::size_t p = pos_;
    while (p < text_.size() && IsPlain(text_[p])) ++p;
    pos_ = p;
  }

  bool Fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  bool FailEnd() { return Fail(std::string(kEndOfInput)); }
  // The byte at `at` is not allowed where the reader is (`where`).
  bool FailAt(std::size_t at, std::string_view where) {
    return Fail("invalid character " + Printable(text_[at]) + " " + std::string(where) +
                " at offset " + std::to_string(at));
  }

  bool ReadDocument() {
    std::vector<Frame> stack;
    stack.reserve(8);
    for (;;) {
      if (!ReadValueOrOpen(stack)) return false;
      if (opened_) continue;
      // A complete value: hand it to the containers it closes, until one wants another value.
      for (;;) {
        if (stack.empty()) {
          SkipSpace();
          if (!AtEnd()) return FailAt(pos_, "after top-level value");
          return true;
        }
        Frame& top = stack.back();
        if (top.is_object && members_ != nullptr && stack.size() == 1) {
          members_->emplace_back(std::move(top.key), std::move(value_));
        } else if (top.fate == Fate::kDrop) {
          // Checked, and not wanted.
        } else if (top.fate == Fate::kHandOver) {
          filter_->Element(std::move(value_));
        } else if (top.is_object) {
          // Later duplicates replace earlier ones.
          top.object.insert_or_assign(std::move(top.key), std::move(value_));
        } else {
          // Arrays in alarms are short lists; one allocation holds most of them.
          if (top.array.empty()) top.array.reserve(4);
          top.array.push_back(std::move(value_));
        }
        SkipSpace();
        if (AtEnd()) return FailEnd();
        const char c = text_[pos_];
        if (c == ',') {
          ++pos_;
          if (top.is_object && !ReadMemberName(top.key)) return false;
          if (top.is_object && filter_ != nullptr && stack.size() == 1) Choose(top);
          break;
        }
        if (c == (top.is_object ? '}' : ']')) {
          ++pos_;
          value_ = top.is_object ? Value(std::move(top.object)) : Value(std::move(top.array));
          stack.pop_back();
          continue;
        }
        return FailAt(pos_, top.is_object ? "after object key:value pair" : "after array element");
      }
    }
  }

  // Reads a scalar or an empty container into value_ (opened_ false), or opens a non-empty
  // container on `stack` (opened_ true; for an object its first member name is read too).
  bool ReadValueOrOpen(std::vector<Frame>& stack) {
    opened_ = false;
    SkipSpace();
    if (AtEnd()) return FailEnd();
    const char c = text_[pos_];
    switch (c) {
      case '{':
      case '[': {
        if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) {
          return Fail("exceeded max depth of " + std::to_string(kMaxDepth) + " at offset " +
                      std::to_string(pos_));
        }
        const bool object = c == '{';
        ++pos_;
        SkipSpace();
        if (!AtEnd() && text_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          value_ = object ? Value(Object()) : Value(Array());
          return true;
        }
        stack.emplace_back(object, FateInside(stack, object));
        opened_ = true;
        if (!object) return true;
        if (!ReadMemberName(stack.back().key)) return false;
        if (filter_ != nullptr && stack.size() == 1) Choose(stack.back());
        return true;
      }
      case '"': {
        std::string s;
        if (!ReadString(s)) return false;
        value_ = std::move(s);
        return true;
      }
      case 't':
        value_ = true;
        return ReadLiteral("true");
      case 'f':
        value_ = false;
        return ReadLiteral("false");
      case 'n':
        value_ = nullptr;
        return ReadLiteral("null");
      default:
        if (c == '-' || IsDigit(c)) return ReadNumber();
        return FailAt(pos_, "looking for beginning of value");
    }
  }

  // The fate of the values inside a container opened now, on top of `stack`.
  Fate FateInside(const std::vector<Frame>& stack, bool object) const {
    if (filter_ == nullptr) return Fate::kKeep;
    // Of a top-level value other than an object only the kind matters.
    if (stack.empty()) return object ? Fate::kKeep : Fate::kDrop;
    const Frame& parent = stack.back();
    if (parent.fate == Fate::kDrop) return Fate::kDrop;
    if (parent.handOver && !object) return Fate::kHandOver;
    return Fate::kKeep;
  }

  // The filter's answer for the member of the top-level object whose name was just read.
  void Choose(Frame& top) {
    const MemberFilter::Keep keep = filter_->Member(top.key);
    top.fate = keep == MemberFilter::Keep::kNothing ? Fate::kDrop : Fate::kKeep;
    top.handOver = keep == MemberFilter::Keep::kElements;
  }

  // A member name and the colon after it.
  bool ReadMemberName(std::string& key) {
    SkipSpace();
    if (AtEnd()) return FailEnd();
    if (text_[pos_] != '"') return FailAt(pos_, "looking for beginning of object key string");
    if (!ReadString(key)) return false;
    SkipSpace();
    if (AtEnd()) return FailEnd();
    if (text_[pos_] != ':') return FailAt(pos_, "after object key");
    ++pos_;
    return true;
  }

  bool ReadLiteral(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (AtEnd()) return FailEnd();
      if (text_[pos_] != word[i]) {
        return FailAt(pos_, "in literal " + std::string(word) + " (expecting '" + word[i] + "')");
      }
    }
    return true;
  }

  bool ReadDigits(std::string_view where) {
    if (AtEnd()) return FailEnd();
    if (!IsDigit(text_[pos_])) return FailAt(pos_, where);
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    return true;
  }

  bool ReadNumber() {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    if (AtEnd()) return FailEnd();
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (!ReadDigits("in numeric literal")) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!ReadDigits("after decimal point in numeric literal")) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!ReadDigits("in exponent of numeric literal")) return false;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    // strtod needs a terminated copy; almost every number fits the buffer on the stack.
    char small[64];
    std::string large;
    const char* terminated;
    if (token.size() < sizeof small) {
      token.copy(small, token.size());
      small[token.size()] = '\0';
      terminated = small;
    } else {
      large.assign(token);
      terminated = large.c_str();
    }
    // strtod rounds to nearest and tells overflow (infinity) from underflow (a signed zero or
    // subnormal), which std::from_chars does not.
    const double number = strtod_l(terminated, nullptr, CLocale());
    if (std::isinf(number) && numberRange_) {
      constexpr std::size_t kShown = 40;
      const std::string shown = token.size() <= kShown
                                    ? std::string(token)
                                    : std::string(token.substr(0, kShown)) + "...";
      return Fail("number " + shown + " out of range at offset " + std::to_string(start));
    }
    value_ = number;
    return true;
  }

  // Reads the four hex digits of a \u escape whose 'u' is at pos_ - 1.
  bool ReadHex4(char32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (AtEnd()) return FailEnd();
      const int d = HexDigit(text_[pos_]);
      if (d < 0) return FailAt(pos_, "in \\u hexadecimal character escape");
      cp = (cp << 4) | static_cast<char32_t>(d);
    }
    return true;
  }

  // pos_ is just past "\u" whose code unit `high` was a high surrogate: consumes a directly
  // following low-surrogate escape and returns the pair's code point, else U+FFFD (the next
  // escape, if any, is then read on its own).
  char32_t CompleteSurrogatePair(char32_t high) {
    if (pos_ + 6 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      return unicode::kReplacement;
    }
    char32_t low = 0;
    for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i) {
      const int d = HexDigit(text_[i]);
      if (d < 0) return unicode::kReplacement;
      low = (low << 4) | static_cast<char32_t>(d);
    }
    if (!IsLowSurrogate(low)) return unicode::kReplacement;
    pos_ += 6;
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
  }

  bool ReadEscape(std::string& out) {
    ++pos_;  // the backslash
    if (AtEnd()) return FailEnd();
    const char c = text_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u': {
        char32_t cp;
        if (!ReadHex4(cp)) return false;
        if (IsHighSurrogate(cp)) {
          cp = CompleteSurrogatePair(cp);
        } else if (IsLowSurrogate(cp)) {
          cp = unicode::kReplacement;
        }
        unicode::AppendUtf8(out, cp);
        return true;
      }
      default:
        return FailAt(pos_ - 1, "in string escape code");
    }
  }

  // A string whose opening quote is at pos_; leaves pos_ past the closing quote.
  bool ReadString(std::string& out) {
    ++pos_;
    const std::size_t start = pos_;
    // Fast path: nothing to decode, so the bytes are the value.
    for (;;) {
      SkipPlain();
      if (AtEnd()) break;
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"') {
        // A fresh string moved in: assign() takes a slower, general path.
        out = std::string(text_.data() + start, pos_ - start);
        ++pos_;
        return true;
      }
      if (b < 0x80) break;  // an escape or a control character
      const unicode::Decoded d = unicode::DecodeUtf8(text_, pos_);
      if (!d.valid) break;
      pos_ += d.len;
    }
    if (AtEnd()) return FailEnd();
    out.clear();
    out.reserve(pos_ - start + 16);
    out.append(text_.data() + start, pos_ - start);
    for (;;) {
      const std::size_t run = pos_;
      SkipPlain();
      out.append(text_.data() + run, pos_ - run);
      if (AtEnd()) return FailEnd();
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b == '\\') {
        if (!ReadEscape(out)) return false;
      } else if (b < 0x20) {
        return FailAt(pos_, "in string literal");
      } else {
        // Each byte that is not part of a valid sequence stands for one U+FFFD.
        const unicode::Decoded d = unicode::DecodeUtf8(text_, pos_);
        if (d.valid) {
          out.append(text_.data() + pos_, d.len);
        } else {
          unicode::AppendUtf8(out, unicode::kReplacement);
        }
        pos_ += d.len;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Value value_;
  bool opened_ = false;
  std::string error_;
  Members* members_ = nullptr;
  bool numberRange_ = true;
  MemberFilter* filter_ = nullptr;
};

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "a JSON boolean";
    case Value::Kind::kNumber:
      return "a JSON number";
    case Value::Kind::kString:
      return "a JSON string";
    case Value::Kind::kArray:
      return "a JSON array";
    case Value::Kind::kObject:
      return "a JSON object";
  }
  return "a JSON value";
}

}  // namespace

Result<Value> Parse(std::string_view text) { return Reader(text).Read(); }

namespace {

Result<Object> ObjectOf(Result<Value> value) {
  if (!value.ok()) return std::move(value).error();
  if (value->is_object()) return std::move(value->as_object());
  if (value->is_null()) return Object();
  return Error("cannot read " + std::string(KindName(value->kind())) + " into an object");
}

}  // namespace

Result<Object> ParseObject(std::string_view text) { return ObjectOf(Parse(text)); }

Result<Object> ParseObject(std::string_view text, MemberFilter& filter) {
  return ObjectOf(Reader(text).ReadFiltered(filter));
}

Status Validate(std::string_view text) {
  // Drops every member of a top-level object; a value of another kind is
  // only checked at the top level anyway.
  struct KeepNothing final : MemberFilter {
    Keep Member(std::string_view) override { return Keep::kNothing; }
    void Element(Value) override {}
  } nothing;
  Result<Value> value = Reader(text).ReadFiltered(nothing);
  if (!value.ok()) return std::move(value).error();
  return OkStatus();
}

Result<Members> ParseMembers(std::string_view text, MembersOptions options) {
  Members members;
  Result<Value> value = Reader(text).ReadMembers(members, options);
  if (!value.ok()) return std::move(value).error();
  if (value->is_object() || value->is_null()) return members;
  return Error("cannot read " + std::string(KindName(value->kind())) + " into an object");
}

}  // namespace tavel::json
