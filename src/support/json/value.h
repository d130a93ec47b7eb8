#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tavel::json {

class Value;

using Array = std::vector<Value>;
// Member names are unique; std::map keeps them in bytewise order, which is
// exactly the order the writer must emit.
using Object = std::map<std::string, Value, std::less<>>;

// A decoded JSON document: null, boolean, number (a double), string (UTF-8),
// array or object. A plain value type; copies are deep. Destroying, copying
// and comparing walk the tree without recursion, so a document nested as
// deep as the reader allows (kMaxDepth) needs no more stack than a flat one.
class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;
  ~Value();
  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;

  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(int i) : v_(static_cast<double>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors require the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  double as_number() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Same kinds and contents; numbers compare as doubles (0 == -0).
  friend bool operator==(const Value& a, const Value& b);

 private:
  bool has_children() const;

  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v_;
};

}  // namespace tavel::json
