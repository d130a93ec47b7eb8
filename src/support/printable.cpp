#include "support/printable.h"

#include "support/unicode.h"

namespace tavel {

namespace {

void appendEscape(std::string& out, char kind, char32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string PrintableLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b == '\n') {
        out.append("\\n");
      } else if (b == '\r') {
        out.append("\\r");
      } else if (b == '\t') {
        out.append("\\t");
      } else if (b < 0x20 || b == 0x7F) {
        appendEscape(out, 'x', b, 2);
      } else {
        out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    const unicode::Decoded d = unicode::DecodeUtf8(text, i);
    if (!d.valid) {
      appendEscape(out, 'x', b, 2);
    } else if (unicode::IsPrintable(d.cp)) {
      out.append(text.substr(i, d.len));
    } else {
      appendEscape(out, d.cp < 0x10000 ? 'u' : 'U', d.cp, d.cp < 0x10000 ? 4 : 8);
    }
    i += d.len;
  }
  return out;
}

}  // namespace tavel
