#include "support/json/value.h"

#include <utility>

// The compiler's recursive destructor, copy and comparison use several stack frames per level of
// nesting; ten thousand levels overflow a thread's stack in a sanitizer build. These walk the
// tree with a heap-allocated work list instead (the destructor only below a modest depth, for
// the list costs more than the recursion on the shallow documents that are the rule).

namespace tavel::json {

bool Value::has_children() const {
  if (const auto* array = std::get_if<Array>(&v_)) return !array->empty();
  if (const auto* object = std::get_if<Object>(&v_)) return !object->empty();
  return false;
}

namespace {

// How deep the compiler's own recursive destruction may go before the work
// list takes over; real documents never come near it.
constexpr int kRecursiveDestroyDepth = 64;
thread_local int destroyDepth = 0;

}  // namespace

Value::~Value() {
  if (!has_children()) return;
  if (destroyDepth < kRecursiveDestroyDepth) {
    ++destroyDepth;
    v_ = nullptr;  // destroys the children now, each one level deeper
    --destroyDepth;
    return;
  }
  // Move every non-empty container out of the tree into a flat list before anything is
  // destroyed, so that each destructor below finds children without children of their own.
  std::vector<Value> pending;
  auto detach_children = [&pending](Value& value) {
    if (auto* array = std::get_if<Array>(&value.v_)) {
      for (Value& child : *array) {
        if (child.has_children()) pending.push_back(std::move(child));
      }
    } else if (auto* object = std::get_if<Object>(&value.v_)) {
      for (auto& [name, child] : *object) {
        if (child.has_children()) pending.push_back(std::move(child));
      }
    }
  };
  detach_children(*this);
  while (!pending.empty()) {
    Value value = std::move(pending.back());
    pending.pop_back();
    detach_children(value);
  }
}

Value::Value(const Value& other) {
  // Each entry: a source container and the freshly made container that receives its copies.
  std::vector<std::pair<const Value*, Value*>> pending;
  auto copy_one = [&pending](const Value& from, Value& to) {
    if (const auto* array = std::get_if<Array>(&from.v_)) {
      Array& copy = to.v_.emplace<Array>(array->size());
      for (std::size_t i = 0; i < array->size(); ++i) pending.emplace_back(&(*array)[i], &copy[i]);
    } else if (const auto* object = std::get_if<Object>(&from.v_)) {
      Object& copy = to.v_.emplace<Object>();
      for (const auto& [name, child] : *object) {
        const auto it = copy.emplace_hint(copy.end(), name, Value());
        pending.emplace_back(&child, &it->second);
      }
    } else {
      to.v_ = from.v_;  // a scalar or a string: nothing nested
    }
  };
  copy_one(other, *this);
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    copy_one(*from, *to);
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  if (!has_children()) {
    v_ = std::move(other.v_);
    return *this;
  }
  // A tree being replaced goes through ~Value, not through the variant's recursive destruction,
  // and it outlives the move, for `other` may be part of it.
  Value old;
  old.v_ = std::move(v_);
  v_ = std::move(other.v_);
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Value::Kind::kNull:
        break;
      case Value::Kind::kBool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Value::Kind::kNumber:
        if (x->as_number() != y->as_number()) return false;
        break;
      case Value::Kind::kString:
        if (x->as_string() != y->as_string()) return false;
        break;
      case Value::Kind::kArray: {
        const Array& xs = x->as_array();
        const Array& ys = y->as_array();
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case Value::Kind::kObject: {
        const Object& xs = x->as_object();
        const Object& ys = y->as_object();
        if (xs.size() != ys.size()) return false;
        for (auto i = xs.begin(), j = ys.begin(); i != xs.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          pending.emplace_back(&i->second, &j->second);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace tavel::json
