#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/result.h"

namespace tavel {

// The largest file that can be an alarm, by its kind.
//
// An alarm document is a few kilobytes (the example alarm is 737 bytes, one
// with a thousand departments some 80 KiB). Its body is built in memory,
// which costs about the document and the body together (127 MiB for a
// 62.5 MiB document of 800,000 departments), so 64 MiB keeps the worst case
// below 200 MiB on a Pi with 512 MB while anything an alarm system could
// write still goes.
inline constexpr std::int64_t kMaxAlarmDocument = std::int64_t{64} << 20;
// A print-out is a few pages, at most a few megabytes with a scanned map.
// It is streamed from the file, so memory sets no limit; time does: each
// attempt has 30 s, and 256 MiB takes about 21 s over the Pi's 100 Mbit/s
// Ethernet, so anything larger could only time out at every attempt.
inline constexpr std::int64_t kMaxPrintOut = std::int64_t{256} << 20;

// The limit for a file of that name: by its extension (".json" or ".pdf",
// any letter case), nothing for any other.
std::optional<std::int64_t> SizeLimitOf(std::string_view path);

// The detail of an error for a file larger than its limit; found anywhere
// in a cause chain with Error::Find<FileTooLarge>().
struct FileTooLarge : ErrorDetail {
  FileTooLarge(std::int64_t s, std::int64_t l) : size(s), limit(l) {}
  std::int64_t size;
  std::int64_t limit;
};

// "<path>: <size> bytes, larger than any alarm can be (the limit is <limit>
// bytes)", carrying FileTooLarge; nothing when `size` is within the limit
// of the path's kind.
std::optional<Error> TooLargeToSend(const std::string& path, std::int64_t size);

// The whole file (ReadFileNoFollow), unless it is larger than its kind's
// limit: then the TooLargeToSend error, and nothing is read.
Result<std::string> ReadWithinLimit(const std::string& path);

}  // namespace tavel
