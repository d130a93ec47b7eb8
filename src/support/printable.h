#pragma once

#include <string>
#include <string_view>

namespace tavel {

// `text` for a line that a person reads (a report on a terminal, a
// monitoring system's status line), whatever a file it came from holds:
// control characters as \n, \r, \t or \xNN, characters that are not
// printable as \uNNNN (U+2028, a right-to-left override), bytes that are
// not UTF-8 as \xNN. Nothing can end the line, start another or move a
// terminal's cursor; printable text, non-ASCII included, stays as it is.
std::string PrintableLine(std::string_view text);

}  // namespace tavel
