#pragma once

#include "support/json/value.h"

namespace tavel {

// The departments alerted for an incident, read tolerantly from the alarm
// document's `caseDepartments`: one entry per department with a non-empty
// name, in document order, each an object with exactly the members
// "department" (string), "informedAt" (the alarm time as written, or null)
// and "vehicles" (labels «name (type)», or null when there is none — never an
// empty array). Elements of an unexpected shape are skipped; the result is
// empty when no department qualifies.
json::Array buildInformed(const json::Object& source);

}  // namespace tavel
