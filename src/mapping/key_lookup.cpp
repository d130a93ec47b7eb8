#include "mapping/key_lookup.h"

#include <algorithm>
#include <array>
#include <vector>

#include "support/unicode.h"

namespace tavel {

namespace {

bool isDroppedInName(char c) { return c == '_' || c == '-'; }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Compares normalizeKeyName(name) with `normal` without building the normal
// form of every member name visited; lookups run for each member of an
// object, so this is the mapping's hottest loop.
bool hasNormalForm(std::string_view name, std::string_view normal) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
      if (isDroppedInName(c)) continue;
      if (j == normal.size() || normal[j] != asciiLower(c)) return false;
      ++j;
      continue;
    }
    const unicode::Decoded d = unicode::DecodeUtf8(name, i);
    if (!d.valid) {
      // Dropping "_" or "-" can join stray bytes into a valid sequence, so
      // from here on only the full normal form decides.
      return normalizeKeyName(name) == normal;
    }
    std::string lower;
    unicode::AppendUtf8(lower, unicode::SimpleLower(d.cp));
    if (normal.substr(j, lower.size()) != lower) return false;
    j += lower.size();
    i += d.len;
  }
  return j == normal.size();
}

}  // namespace

std::string normalizeKeyName(std::string_view key) {
  std::string normal(key.size(), '\0');
  std::size_t n = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // Beyond ASCII the drops come first: they can join stray bytes into
      // a sequence that then decodes as one character.
      std::string rest;
      std::copy_if(key.begin() + static_cast<std::ptrdiff_t>(i), key.end(),
                   std::back_inserter(rest), [](char b) { return !isDroppedInName(b); });
      normal.resize(n);
      return normal.append(unicode::SimpleLower(rest));
    }
    if (!isDroppedInName(c)) normal[n++] = asciiLower(c);
  }
  normal.resize(n);
  return normal;
}

const json::Value* findKeyCaseInsensitive(const json::Object& data,
                                          std::initializer_list<std::string_view> candidates) {
  for (std::string_view candidate : candidates) {
    if (const auto it = data.find(candidate); it != data.end()) return &it->second;
  }
  std::vector<std::string> normals;
  normals.reserve(candidates.size());
  for (std::string_view candidate : candidates) normals.push_back(normalizeKeyName(candidate));
  for (const auto& [name, value] : data) {
    for (const std::string& normal : normals) {
      if (hasNormalForm(name, normal)) return &value;
    }
  }
  return nullptr;
}

namespace {

// Names written into the program and the field table are short and ASCII;
// their normal form is made on the stack.
template <typename Search>
const json::Value* findNormalized(std::string_view candidate, Search search) {
  std::array<char, 64> buffer;
  if (candidate.size() <= buffer.size()) {
    std::size_t n = 0;
    bool ascii = true;
    for (const char c : candidate) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
      if (!isDroppedInName(c)) buffer[n++] = asciiLower(c);
    }
    if (ascii) return search(std::string_view(buffer.data(), n));
  }
  return search(normalizeKeyName(candidate));
}

// The rest of a path below the first step found by `first`.
template <typename FindFirst>
const json::Value* resolveFrom(std::string_view path, FindFirst first) {
  std::size_t dot = path.find('.');
  const json::Value* found = first(path.substr(0, dot));
  while (found != nullptr && dot != std::string_view::npos) {
    if (!found->is_object()) return nullptr;
    path.remove_prefix(dot + 1);
    dot = path.find('.');
    found = findKeyCaseInsensitive(found->as_object(), path.substr(0, dot));
  }
  return found;
}

}  // namespace

const json::Value* findKeyCaseInsensitive(const json::Object& data, std::string_view candidate) {
  // Most documents spell a name just as the caller does; then nothing needs normalising.
  if (const auto it = data.find(candidate); it != data.end()) return &it->second;
  return findNormalized(candidate, [&data](std::string_view normal) -> const json::Value* {
    for (const auto& [name, value] : data) {
      if (hasNormalForm(name, normal)) return &value;
    }
    return nullptr;
  });
}

const json::Value* resolvePath(const json::Object& data, std::string_view path) {
  return resolveFrom(path,
                     [&data](std::string_view name) { return findKeyCaseInsensitive(data, name); });
}

KeyIndex::KeyIndex(const json::Object& data) {
  members_.reserve(data.size());
  for (const auto& [name, value] : data) members_.push_back({normalizeKeyName(name), name, &value});
}

const json::Value* KeyIndex::Find(std::string_view candidate) const {
  return findNormalized(candidate, [&](std::string_view normal) -> const json::Value* {
    const json::Value* first = nullptr;
    for (const Member& member : members_) {
      if (member.normal != normal) continue;
      if (member.name == candidate) return member.value;
      if (first == nullptr) first = member.value;
    }
    return first;
  });
}

const json::Value* KeyIndex::Resolve(std::string_view path) const {
  return resolveFrom(path, [this](std::string_view name) { return Find(name); });
}

}  // namespace tavel
