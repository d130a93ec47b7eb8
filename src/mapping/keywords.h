#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "support/json/value.h"

namespace tavel {

// The two patterns of the incident mapping, compiled once while the process
// starts and only matched against afterwards (RE2 keeps no per-match state in
// a compiled pattern, so upload tasks share them freely).
//
// casenumberRe: a long case number «F 2.1 240517 0815»; groups: the leading
// word character, the six-digit date, the running number.
extern const RE2 casenumberRe;
// keywordRe: a dispatch keyword class (B, THL, RD, SON, SONSTIGES, INF) with
// an optional level or qualifier; groups: class, qualifier.
extern const RE2 keywordRe;

// Every keyword found in `text`, upper-cased, each class joined to its
// qualifier by one space, repeats dropped, in order of first occurrence,
// joined by " / "; empty when there is none.
std::string extractNormalizedKeywords(std::string_view text);

// «F 2.1 240517 0815» becomes «F0815»; any other text is returned as it is.
std::string extractShortId(std::string_view id);

// The short identifier, followed by one space and the date of
// `incidentStart` when that holds one.
std::string buildIncidentId(std::string_view id, const json::Value& incidentStart);

// The calendar date («2024-05-17») of a start time written as an ISO 8601
// date or date-time string, taken in the zone written there; empty for
// anything else.
std::string extractDate(const json::Value& v);

}  // namespace tavel
