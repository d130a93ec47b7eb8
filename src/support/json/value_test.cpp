/*
 * Exercises the hand-written copying, assignment, comparison and destruction of Value. Small trees
 * check the results, and one tree kMaxDepth arrays deep checks that the same operations get by on
 * a normal stack.
 */
#include "support/json/value.h"

#include <gtest/gtest.h>

#include <utility>

#include "support/json/reader.h"

namespace tavel::json {
namespace {

// The deepest document the reader accepts, built by hand: [[[...[7]...]]].
Value Deepest() {
  Value value = 7;
  for (int i = 0; i < kMaxDepth; ++i) {
    Array outer;
    outer.push_back(std::move(value));  // not Array{...}: that would copy the whole tree
    // The line above left value moved-from; this assignment makes it whole again before the next
    // round.
    value = std::move(outer);
  }
  return value;
}

TEST(JsonValue, CopiesAreDeepAndIndependent) {
  Value original = Object{{"a", Array{1, Object{{"b", "x"}}}}};
  Value copy = original;
  copy.as_object()["a"].as_array()[1].as_object()["b"] = "changed";
  EXPECT_EQ(original, Value(Object{{"a", Array{1, Object{{"b", "x"}}}}}));
  EXPECT_NE(copy, original);
}

TEST(JsonValue, EqualityComparesKindsAndContents) {
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_NE(Value(0), Value(false));
  EXPECT_NE(Value(nullptr), Value(Object{}));
  EXPECT_NE(Value(Array{1, 2}), Value(Array{1}));
  EXPECT_NE(Value(Object{{"a", 1}}), Value(Object{{"b", 1}}));
  EXPECT_EQ(Value(Object{{"a", Array{}}}), Value(Object{{"a", Array{}}}));
}

TEST(JsonValue, AssigningAPartOfItselfKeepsThatPart) {
  Value value = Array{Object{{"keep", Array{1, 2}}}, 3};
  value = std::move(value.as_array()[0].as_object()["keep"]);
  EXPECT_EQ(value, Value(Array{1, 2}));
  Value other = Array{Array{4}};
  // The source is an lvalue here, so copy assignment runs: it finishes a full copy before the old
  // tree, which holds the source, is let go.
  other = other.as_array()[0];
  EXPECT_EQ(other, Value(Array{4}));
}

TEST(JsonValue, DeepestDocumentCopiesComparesAndDestroysWithoutRecursion) {
  const Value deep = Deepest();
  Value copy = deep;
  EXPECT_EQ(copy, deep);
  // Replacing the deep tree also destroys it, so this line tests ~Value below its recursion limit.
  copy = Value();
  EXPECT_TRUE(copy.is_null());
}

}  // namespace
}  // namespace tavel::json
