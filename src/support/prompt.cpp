/*
 * Asks for field values on a console and reads the answers line by line. PromptField writes the
 * label and current value, takes one line from the LineReader and decides between keeping,
 * clearing and replacing the value. Both process-wide objects are created on first use and share
 * one buffer, so input read ahead by one prompt reaches the next.
 */
#include "support/prompt.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "support/echo_off.h"
#include "support/unicode.h"

namespace tavel {

std::optional<std::string> LineReader::ReadLine() {
  std::string line;
  for (;;) {
    const auto first = buf_.begin() + static_cast<std::ptrdiff_t>(begin_);
    const auto last = buf_.begin() + static_cast<std::ptrdiff_t>(end_);
    const auto newline = std::find(first, last, '\n');
    if (newline != last) {
      line.append(first, newline + 1);
      begin_ = static_cast<std::size_t>(newline + 1 - buf_.begin());
      return line;
    }
    // No line feed yet: keep this part and refill from the start. With "ab" buffered and "c\nd"
    // read next, the result is "abc\n" and begin_ = 2, end_ = 3 leaves "d" waiting.
    line.append(first, last);
    begin_ = end_ = 0;
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data(), buf_.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    end_ = static_cast<std::size_t>(n);
  }
}

LineReader& stdinReader() {
  static LineReader reader(STDIN_FILENO);
  return reader;
}

Console& stdConsole() {
  static Console console{stdinReader(), std::cout};
  return console;
}

std::string PromptField(Console& console, std::string_view label, const std::string& current,
                        PromptOptions options) {
  std::ostream& out = console.out;
  // Off before the prompt shows: nothing typed once it is there may appear.
  std::optional<EchoOff> hidden;
  if (options.masked) hidden.emplace(console.in.fd());
  out << label;
  if (!current.empty()) {
    out << " [" << (options.masked ? kMaskedValue : std::string_view(current)) << "]";
    if (options.optional) out << " (- to clear)";
  }
  out << ": " << std::flush;

  const std::optional<std::string> line = console.in.ReadLine();
  // The terminal did not echo the line feed either.
  if (line && hidden && hidden->Active()) out << "\n";
  hidden.reset();
  if (!line) {
    out << "\n";
    return current;
  }
  // Trimming comes first, so a line of blanks counts as Enter and " - " still clears an optional
  // field.
  const std::string_view answer = unicode::TrimWhiteSpace(*line);
  if (answer.empty()) return current;
  if (options.optional && answer == "-") return "";
  return std::string(answer);
}

std::string PromptField(std::string_view label, const std::string& current, PromptOptions options) {
  return PromptField(stdConsole(), label, current, options);
}

}  // namespace tavel
