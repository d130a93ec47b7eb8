/*
 * Feeds fixed text through a pipe to LineReader and PromptField and compares the answers, and the
 * text written out, exactly. The writing end is closed before the first read, so running out of
 * input shows up as end of input and not as a hang. The table covers how one answer is understood;
 * the last test covers several prompts that share one reader.
 */
#include "support/prompt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

namespace tavel {
namespace {

// A reader on a pipe that already holds `input`, written in one write and
// closed, as when answers are piped into the program.
class PipedInput {
 public:
  explicit PipedInput(const std::string& input) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Nothing reads yet, so the input must fit into the pipe's buffer; a larger one would block
    // here for good.
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // While a writing end stays open, a read past the last byte waits instead of reporting the
    // end.
    close(fds[1]);
    fd_ = fds[0];
    reader_.emplace(fd_);
  }
  ~PipedInput() { close(fd_); }
  LineReader& reader() { return *reader_; }

 private:
  int fd_ = -1;
  // Optional because the descriptor exists only once pipe() has run in the constructor's body.
  std::optional<LineReader> reader_;
};

TEST(LineReader, TakesOneLinePerCall) {
  // Lines keep their terminator, so an empty line ("\n") differs from the end of input (nullopt).
  // A last line without one is still returned, and asking again after the end gives nullopt again.
  PipedInput in("first\nsecond\r\n\nlast");
  EXPECT_EQ(in.reader().ReadLine(), "first\n");
  EXPECT_EQ(in.reader().ReadLine(), "second\r\n");
  EXPECT_EQ(in.reader().ReadLine(), "\n");
  EXPECT_EQ(in.reader().ReadLine(), "last");
  EXPECT_EQ(in.reader().ReadLine(), std::nullopt);
  EXPECT_EQ(in.reader().ReadLine(), std::nullopt);
}

TEST(LineReader, LinesMayBeLongerThanTheBuffer) {
  // Longer than three buffers, and the line after it must survive for the next call.
  const std::string long_line(3 * LineReader::kBufferSize + 17, 'x');
  PipedInput in(long_line + "\nnext\n");
  EXPECT_EQ(in.reader().ReadLine(), long_line + "\n");
  EXPECT_EQ(in.reader().ReadLine(), "next\n");
}

struct PromptCase {
  std::string_view name;
  std::string label, current;
  PromptOptions options;
  std::string input;
  // The exact output and the returned value. A pipe echoes no Enter, so a "\n" in `shown` was
  // written by the prompt itself, which happens when the input is closed.
  std::string shown, result;
};

TEST(PromptField, ShowsAndKeepsAsTold) {
  const PromptCase cases[] = {
      {"empty field",
       "Morrik WebAPI URL",
       "",
       {},
       "  https://a.example  \r\n",
       "Morrik WebAPI URL: ",
       "https://a.example"},
      {"Enter keeps", "Path", "/srv/json", {}, "\n", "Path [/srv/json]: ", "/srv/json"},
      {"blank keeps", "Path", "/srv/json", {}, " \t \n", "Path [/srv/json]: ", "/srv/json"},
      {"new value", "Path", "/srv/json", {}, "/srv/new\n", "Path [/srv/json]: ", "/srv/new"},
      {"optional",
       "Pdf",
       "/srv/pdf",
       {.optional = true},
       "\n",
       "Pdf [/srv/pdf] (- to clear): ",
       "/srv/pdf"},
      {"dash clears optional",
       "Pdf",
       "/srv/pdf",
       {.optional = true},
       " - \n",
       "Pdf [/srv/pdf] (- to clear): ",
       ""},
      {"dash on empty optional", "Pdf", "", {.optional = true}, "-\n", "Pdf: ", ""},
      {"dash is a value when required", "Json", "/srv/json", {}, "-\n", "Json [/srv/json]: ", "-"},
      {"closed input keeps", "Json", "/srv/json", {}, "", "Json [/srv/json]: \n", "/srv/json"},
      {"closed input on empty", "Json", "", {}, "", "Json: \n", ""},
      {"partial last line",
       "Json",
       "/srv/json",
       {},
       "/srv/other",
       "Json [/srv/json]: ",
       "/srv/other"},
      {"masked",
       "API Key",
       "s3cr3t-key",
       {.masked = true},
       "\n",
       "API Key [********]: ",
       "s3cr3t-key"},
      {"masked replaced",
       "API Key",
       "s3cr3t-key",
       {.masked = true},
       "new-key\n",
       "API Key [********]: ",
       "new-key"},
      {"masked closed",
       "API Key",
       "s3cr3t-key",
       {.masked = true},
       "",
       "API Key [********]: \n",
       "s3cr3t-key"},
  };
  for (const auto& c : cases) {
    PipedInput in(c.input);
    std::ostringstream out;
    Console console{in.reader(), out};
    EXPECT_EQ(PromptField(console, c.label, c.current, c.options), c.result) << c.name;
    EXPECT_EQ(out.str(), c.shown) << c.name;
  }
}

TEST(PromptField, AnswersPipedAtOnceAreTakenOnePerPrompt) {
  // All five answers are there before the first prompt. Lines read ahead must stay in the shared
  // reader, and the empty third answer keeps the current value "k".
  PipedInput in("one\ntwo\n\nfour\nfive\n");
  std::ostringstream out;
  Console console{in.reader(), out};
  std::vector<std::string> got;
  for (const char* label : {"A", "B", "C", "D", "E"})
    got.push_back(PromptField(console, label, "k"));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "k", "four", "five"}));
  EXPECT_EQ(out.str(), "A [k]: B [k]: C [k]: D [k]: E [k]: ");
}

}  // namespace
}  // namespace tavel
