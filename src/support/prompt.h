#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tavel {

// Reads lines from a file descriptor it does not own, through a buffer of
// 4096 bytes that lives as long as the reader. Whatever arrives beyond the
// current line (answers typed or piped ahead of time) waits in the buffer
// for the next call instead of being lost. A line may be longer than the
// buffer. For one thread at a time.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line up to and including its line feed, or the last line
  // without one. Empty when the input ended or failed before a single byte
  // of the line came; a later call tries again.
  std::optional<std::string> ReadLine();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::array<char, kBufferSize> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The process-wide reader on standard input; every prompt reads through it.
LineReader& stdinReader();

// Where a dialogue reads its answers and writes its prompts.
struct Console {
  LineReader& in;
  std::ostream& out;
};

// stdinReader() and standard output.
Console& stdConsole();

struct PromptOptions {
  bool optional = false;  // "-" clears the value
  // The value is a secret: never shown, neither the current one nor, when
  // the input is a terminal, the answer as it is typed.
  bool masked = false;
};

// What a masked prompt shows in brackets for a value that is set: always
// the same text, so that neither the secret nor its length can be read.
inline constexpr std::string_view kMaskedValue = "********";

// Asks for one field on one line and returns the new value: the trimmed
// answer; the current value on Enter or when the input is closed; "" for
// "-" on an optional field.
std::string PromptField(Console& console, std::string_view label, const std::string& current,
                        PromptOptions options = {});
// The same on stdConsole().
std::string PromptField(std::string_view label, const std::string& current,
                        PromptOptions options = {});

}  // namespace tavel
