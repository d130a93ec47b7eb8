// Log records built from arbitrary message, keys, values and times. What must hold for any input:
// a record is exactly one line; every text in it is bare only when it can be read back bare, and
// quoted otherwise; reading the line back gives every key and value unchanged, in order; the line
// holds no control character but its final line feed and is valid UTF-8; the time field reads back
// as the moment it was made.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/logger.h"
#include "support/unicode.h"

namespace {

using tavel::LogAttr;
using tavel::Logger;
using tavel::LogLevel;

void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "violated: %s\n", what);
  std::abort();
}

// Whether a text may stand bare: the log format quotes the empty text and any text holding a
// blank, "=", a double quote, a byte below 0x20, invalid UTF-8, or beyond ASCII a space or a
// character that is not printable.
bool MayStandBare(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"') return false;
      ++i;
      continue;
    }
    const tavel::unicode::Decoded d = tavel::unicode::DecodeUtf8(text, i);
    if (!d.valid || tavel::unicode::IsWhiteSpace(d.cp) || !tavel::unicode::IsPrintable(d.cp)) {
      return false;
    }
    i += d.len;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not what the format writes
}

std::optional<std::uint32_t> ReadHex(std::string_view line, std::size_t& pos, int digits) {
  if (line.size() - pos < static_cast<std::size_t>(digits)) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = HexDigit(line[pos++]);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

// Reads one quoted text starting at the opening quote; pos ends after the closing quote.
// Anything the format never writes inside quotes (a raw control byte or DEL, an unknown escape)
// fails the read.
std::optional<std::string> ReadQuoted(std::string_view line, std::size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  ++pos;
  std::string out;
  while (pos < line.size()) {
    const char c = line[pos++];
    const auto b = static_cast<unsigned char>(c);
    if (c == '"') return out;
    if (b < 0x20 || b == 0x7F) return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos >= line.size()) return std::nullopt;
    const char e = line[pos++];
    switch (e) {
      case '"':
      case '\\':
        out.push_back(e);
        break;
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'x': {
        const auto v = ReadHex(line, pos, 2);
        if (!v) return std::nullopt;
        out.push_back(static_cast<char>(*v));
        break;
      }
      case 'u':
      case 'U': {
        const auto v = ReadHex(line, pos, e == 'u' ? 4 : 8);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        tavel::unicode::AppendUtf8(out, static_cast<char32_t>(*v));
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// Reads a key (ends at "=") or a value (ends at a blank or the line feed), bare or quoted.
std::optional<std::string> ReadText(std::string_view line, std::size_t& pos, bool key) {
  if (pos < line.size() && line[pos] == '"') return ReadQuoted(line, pos);
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != (key ? '=' : ' ') && line[pos] != '\n') ++pos;
  std::string bare(line.substr(start, pos - start));
  if (!MayStandBare(bare)) return std::nullopt;
  return bare;
}

// One text on its own: bare exactly when allowed, and it reads back unchanged.
void CheckText(std::string_view text) {
  std::string written;
  tavel::AppendLogText(written, text);
  Check(tavel::unicode::IsValidUtf8(written), "written text is valid UTF-8");
  for (char c : written) Check(static_cast<unsigned char>(c) >= 0x20, "no control byte");
  if (MayStandBare(text)) {
    Check(written == text, "a text that may stand bare is written bare");
    return;
  }
  std::size_t pos = 0;
  const std::optional<std::string> back = ReadQuoted(written, pos);
  Check(back.has_value() && pos == written.size(), "quoted text reads back whole");
  Check(*back == text, "quoted text reads back unchanged");
}

// The time field reads back as the moment: local date and time less the written offset give the
// same second, and the milliseconds are cut, not rounded.
void CheckTime(std::string_view field, Logger::Clock::time_point time) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0, consumed = 0;
  const std::string text(field);
  Check(std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%n", &year, &month, &day, &hour,
                    &minute, &second, &millis, &consumed) == 7 &&
            consumed == 23,
        "time has the date, time and milliseconds form");
  long offset = 0;
  const std::string_view zone = field.substr(23);
  if (zone != "Z") {
    int oh = 0, om = 0, used = 0;
    Check(zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
              std::sscanf(text.c_str() + 24, "%2d:%2d%n", &oh, &om, &used) == 2 && used == 5,
          "time ends with Z or a signed hh:mm offset");
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
    Check(offset != 0, "a zero offset is written Z");
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  const auto secs = floor<seconds>(since);
  Check(static_cast<long long>(timegm(&tm)) - offset == secs.count(), "time is the moment");
  Check(millis == duration_cast<milliseconds>(since - secs).count(), "milliseconds are cut");
}

struct Attr {
  std::string key;
  std::string text;
  std::optional<std::int64_t> number;
};

std::string Expected(const Attr& a) { return a.number ? std::to_string(*a.number) : a.text; }

LogAttr Make(const Attr& a) {
  return a.number ? LogAttr(a.key, *a.number) : LogAttr(a.key, std::string_view(a.text));
}

// The initializer list of a record is fixed in the source; up to three attributes cover repeats
// and mixes of text and numbers.
std::string FormatRecord(Logger::Clock::time_point time, LogLevel level, std::string_view msg,
                         const std::vector<Attr>& attrs) {
  switch (attrs.size()) {
    case 0:
      return Logger::Format(time, level, msg, {});
    case 1:
      return Logger::Format(time, level, msg, {Make(attrs[0])});
    case 2:
      return Logger::Format(time, level, msg, {Make(attrs[0]), Make(attrs[1])});
    default:
      return Logger::Format(time, level, msg, {Make(attrs[0]), Make(attrs[1]), Make(attrs[2])});
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with a negative, non-whole-hour offset and daylight saving exercises every part of
  // the offset.
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  constexpr LogLevel kLevels[] = {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn,
                                  LogLevel::kError};
  constexpr const char* kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  const std::size_t level = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  // From 1970 to 2261, the span of the clock's nanoseconds: four-digit years, and zone offsets
  // in whole minutes (the local mean times of the nineteenth century have seconds that an hh:mm
  // offset cannot carry).
  const std::int64_t millis = in.ConsumeIntegralInRange<std::int64_t>(0, 9'200'000'000'000LL);
  const Logger::Clock::time_point time{std::chrono::milliseconds(millis)};
  const std::string msg = in.ConsumeRandomLengthString(256);
  std::vector<Attr> attrs(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (Attr& a : attrs) {
    a.key = in.ConsumeRandomLengthString(32);
    if (in.ConsumeBool()) {
      a.number = in.ConsumeIntegral<std::int64_t>();
    } else {
      a.text = in.ConsumeRandomLengthString(256);
    }
  }

  CheckText(msg);
  for (const Attr& a : attrs) {
    CheckText(a.key);
    if (!a.number) CheckText(a.text);
  }

  const std::string line = FormatRecord(time, kLevels[level], msg, attrs);
  Check(!line.empty() && line.back() == '\n', "a record ends with a line feed");
  Check(line.find('\n') == line.size() - 1, "a record is one line");
  Check(tavel::unicode::IsValidUtf8(line), "a record is valid UTF-8");
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    Check(static_cast<unsigned char>(line[i]) >= 0x20, "no control byte before the line feed");
  }

  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t pos = 0;
  while (pos < line.size() && line[pos] != '\n') {
    if (!fields.empty()) {
      Check(line[pos] == ' ', "fields are separated by one blank");
      ++pos;
    }
    std::optional<std::string> key = ReadText(line, pos, true);
    Check(key.has_value() && pos < line.size() && line[pos] == '=', "a key ends at =");
    ++pos;
    std::optional<std::string> value = ReadText(line, pos, false);
    Check(value.has_value(), "a value reads back");
    fields.emplace_back(std::move(*key), std::move(*value));
  }
  Check(fields.size() == 3 + attrs.size(), "every field reads back");
  Check(fields[0].first == "time", "time comes first");
  CheckTime(fields[0].second, time);
  Check(fields[1].first == "level" && fields[1].second == kLevelNames[level], "level second");
  Check(fields[2].first == "msg" && fields[2].second == msg, "msg third, unchanged");
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    Check(fields[3 + i].first == attrs[i].key, "attribute key unchanged, in order");
    Check(fields[3 + i].second == Expected(attrs[i]), "attribute value unchanged");
  }
  return 0;
}
