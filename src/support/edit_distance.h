#pragma once

#include <cstddef>
#include <string_view>

namespace tavel {

// The number of single-byte insertions, deletions, substitutions and swaps
// of two neighbours that turn `a` into `b` (optimal string alignment: no
// byte is edited twice). Meant for short words such as keys and command
// names: time and memory grow with the product of the lengths.
std::size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace tavel
