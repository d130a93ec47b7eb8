#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json/value.h"

namespace tavel {

// Tolerant member lookup in alarm documents, whose producers disagree on how
// member names are written («caseNumber», «case_number», «CASE-NUMBER»).
// Lookups return a pointer into the searched object: nullptr when nothing was
// found, otherwise the member's value, which may itself be JSON null. The
// pointer lives as long as the object. Stateless; safe from any thread.

// Drops every "_" and "-" and maps each remaining code point to its simple
// lower case. Bytes that are not valid UTF-8 are kept as they are.
std::string normalizeKeyName(std::string_view key);

// The value of a member of `data` whose name normalises like one of the
// candidates. When several members qualify, one named exactly like a
// candidate wins; otherwise the first in name order.
const json::Value* findKeyCaseInsensitive(const json::Object& data,
                                          std::initializer_list<std::string_view> candidates);
const json::Value* findKeyCaseInsensitive(const json::Object& data, std::string_view candidate);

// Follows a "."-separated path of names downwards, each step looked up
// tolerantly. Arrays are never entered; a step that meets a value other
// than an object (before the last) ends the search without a result.
const json::Value* resolvePath(const json::Object& data, std::string_view path);
inline json::Value* resolvePath(json::Object& data, std::string_view path) {
  return const_cast<json::Value*>(resolvePath(std::as_const(data), path));
}

// One object searched for many names: each member name is normalised once
// instead of once per lookup. Find and Resolve answer exactly as
// findKeyCaseInsensitive and resolvePath do on the object, which must
// outlive the index and keep its members while it is used.
class KeyIndex {
 public:
  explicit KeyIndex(const json::Object& data);

  const json::Value* Find(std::string_view candidate) const;
  const json::Value* Resolve(std::string_view path) const;

 private:
  struct Member {
    std::string normal;
    std::string_view name;
    const json::Value* value;
  };
  // In the object's order, so that the first match is the one a scan finds.
  std::vector<Member> members_;
};

}  // namespace tavel
