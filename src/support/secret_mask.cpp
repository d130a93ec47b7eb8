#include "support/secret_mask.h"

#include <algorithm>
#include <vector>

namespace tavel {

namespace {

// A cut tail shorter than this is left as it is: a few letters tell little
// of a key, and every cut text ending in its first letter would lose it.
constexpr std::size_t kShortestMaskedStart = 4;

// The secret as a JSON encoder that escapes "/" writes it; "" when that is
// the secret itself.
std::string slashEscaped(std::string_view secret) {
  if (secret.find('/') == std::string_view::npos) return {};
  std::string out;
  out.reserve(secret.size() + 8);
  for (char c : secret) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void maskAll(std::string& text, std::string_view form) {
  if (form.empty()) return;
  for (std::size_t at = text.find(form); at != std::string::npos;
       at = text.find(form, at + kMaskedSecret.size())) {
    text.replace(at, form.size(), kMaskedSecret);
  }
}

// The length of the longest tail of `text` that is a proper start of
// `secret`, found in one pass (Knuth-Morris-Pratt): a key may be as long as
// a megabyte, and a body cut at its limit a quarter of one.
std::size_t startOfSecretAtEnd(std::string_view text, std::string_view secret) {
  const std::size_t m = std::min(secret.size() - 1, text.size());
  if (m == 0) return 0;
  const std::string_view pattern = secret.substr(0, m);
  const std::string_view tail = text.substr(text.size() - m);
  std::vector<std::size_t> border(m, 0);  // border[i]: of pattern[0..i]
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = border[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    border[i] = k;
  }
  std::size_t matched = 0;
  for (char c : tail) {
    while (matched > 0 && (matched == m || c != pattern[matched])) matched = border[matched - 1];
    if (c == pattern[matched]) ++matched;
  }
  return matched;
}

// The secret without the blanks around it: a header's value reaches the
// server without them, and an echo shows it so.
std::string_view trimmed(std::string_view secret) {
  const std::size_t first = secret.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return secret.substr(first, secret.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool CarriesSecret(std::string_view text, std::string_view secret) {
  secret = trimmed(secret);
  if (secret.empty()) return false;
  if (text.find(secret) != std::string_view::npos) return true;
  const std::string escaped = slashEscaped(secret);
  return !escaped.empty() && text.find(escaped) != std::string_view::npos;
}

std::string MaskSecret(std::string text, std::string_view secret, bool cut) {
  secret = trimmed(secret);
  if (secret.empty()) return text;
  maskAll(text, secret);
  maskAll(text, slashEscaped(secret));
  if (cut) {
    if (const std::size_t n = startOfSecretAtEnd(text, secret); n >= kShortestMaskedStart) {
      text.replace(text.size() - n, n, kMaskedSecret);
    }
  }
  return text;
}

}  // namespace tavel
