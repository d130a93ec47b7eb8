// The PDF upload body for an arbitrary file path and file content. What must hold for any input:
// the escaped file name stays inside its quoted filename parameter (no CR or LF, no quote that
// ends it early) and reads back as the name; the incident identifier never holds a "-", so it
// can never carry a delimiter line; and as long as the content does not hold the delimiter
// itself (a fresh 240-bit random boundary is what keeps it out in real bodies), a reader of the
// body finds exactly the two parts, their headers and their contents unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"
#include "upload/multipart.h"

namespace {

void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "violated: %s\n", what);
  std::abort();
}

// Fixed, so that a finding replays; same form as newMultipartBoundary's.
constexpr std::string_view kBoundary =
    "0f3c9a7e51d2b8640ae7c3f19d25b6087e4a1c93f0d6b2857a3e9c1d4f60";

// What the name reads back as: CR and LF are the only bytes the escaping cannot give back.
std::string ExpectedName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\r') {
      out.append("%0D");
    } else if (c == '\n') {
      out.append("%0A");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reads a quoted parameter value the way a form parser does: a backslash takes the next byte
// as it is, the first bare quote ends the value. pos starts at the opening quote.
std::optional<std::string> ReadQuoted(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  std::string out;
  for (++pos; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c == '\\') {
      if (++pos == text.size()) return std::nullopt;
      out.push_back(text[pos]);
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

void CheckEscaping(std::string_view name) {
  const std::string escaped = tavel::escapeQuotedParameter(name);
  Check(escaped.find_first_of("\r\n") == std::string::npos, "no CR or LF in the parameter");
  const std::string quoted = "\"" + escaped + "\"";
  std::size_t pos = 0;
  const std::optional<std::string> back = ReadQuoted(quoted, pos);
  Check(back.has_value() && pos == quoted.size(), "the name ends only at the closing quote");
  Check(*back == ExpectedName(name), "the name reads back");
}

// Splits "name: value" header lines off `part` up to the empty line; the rest is the content.
struct Part {
  std::vector<std::string_view> headers;
  std::string_view content;
};

std::optional<Part> SplitPart(std::string_view part) {
  Part out;
  for (;;) {
    const std::size_t end = part.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    if (end == 0) {
      out.content = part.substr(2);
      return out;
    }
    out.headers.push_back(part.substr(0, end));
    part.remove_prefix(end + 2);
  }
}

void CheckFraming(std::string_view path, std::string_view content) {
  const std::string id = tavel::parsePdfFilename(path);
  const std::string name = tavel::BaseName(path);
  Check(id.find('-') == std::string::npos, "the identifier holds no -");
  const std::string delimiter = "\r\n--" + std::string(kBoundary);
  // A delimiter inside the content (or starting it, right after the header's empty line) would
  // end the part early; no writer can prevent that but an unguessable boundary.
  if (("\r\n" + std::string(content)).find(delimiter) != std::string::npos) return;

  const std::string body = tavel::assembleMultipartBody(kBoundary, id, name, content);
  const std::string first = "--" + std::string(kBoundary) + "\r\n";
  const std::string close = delimiter + "--\r\n";
  Check(body.rfind(first, 0) == 0, "the body opens with the first delimiter");
  Check(body.size() >= first.size() + close.size() &&
            body.compare(body.size() - close.size(), close.size(), close) == 0,
        "the body ends with the close delimiter");
  // The body between the opening line and the close delimiter, as a reader splits it.
  std::string_view rest(body);
  rest = rest.substr(first.size() - 2, rest.size() - (first.size() - 2) - close.size());
  std::vector<std::string_view> parts;
  for (;;) {
    Check(rest.rfind("\r\n", 0) == 0, "a delimiter line ends with CR LF");
    rest.remove_prefix(2);
    const std::size_t next = rest.find(delimiter);
    if (next == std::string_view::npos) {
      parts.push_back(rest);
      break;
    }
    parts.push_back(rest.substr(0, next));
    rest.remove_prefix(next + delimiter.size());
  }
  Check(parts.size() == 2, "exactly two parts");

  const std::optional<Part> field = SplitPart(parts[0]);
  Check(field.has_value() && field->headers.size() == 1 &&
            field->headers[0] == "Content-Disposition: form-data; name=\"incidentId\"",
        "the field part has its one header");
  Check(field->content == id, "the field holds the identifier unchanged");

  const std::optional<Part> file = SplitPart(parts[1]);
  Check(file.has_value() && file->headers.size() == 2, "the file part has two header lines");
  const std::string_view prefix = "Content-Disposition: form-data; name=\"file\"; filename=";
  const std::string_view disposition = file->headers[0];
  Check(disposition.substr(0, prefix.size()) == prefix, "the file part's disposition");
  std::size_t pos = prefix.size();
  const std::optional<std::string> back = ReadQuoted(disposition, pos);
  Check(back.has_value() && pos == disposition.size(), "the filename parameter ends the line");
  Check(*back == ExpectedName(name), "the filename reads back");
  Check(file->headers[1] == "Content-Type: application/octet-stream", "the content type");
  Check(file->content == content, "the file's bytes unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string path = in.ConsumeRandomLengthString(512);
  const std::string content = in.ConsumeRemainingBytesAsString();
  CheckEscaping(path);
  CheckFraming(path, content);
  return 0;
}
