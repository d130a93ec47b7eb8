#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tavel {

// The quarantine directory: where a file the server rejected, or that
// failed every attempt, is copied, and how `resend` reads the copies back.
//
// A copy is made whole under a hidden name of its own (kQuarantinePartialPrefix),
// flushed, and only then renamed to its quarantine name, never over another
// copy: a file under a quarantine name is always whole, whatever stops the
// process part-way. The directory is made when missing, flushed into its
// parent before a copy is put into it.

// How much of the quarantine's file system a copy may take.
enum class QuarantineRoom {
  // Whatever there is: a copy that does not fit fails part-way, is removed
  // and named.
  kAsAvailable,
  // A file larger than any alarm can be: refused, and named, when its data
  // would leave less than a twentieth of the file system free, since a full
  // disk takes the state, the journal and every later copy with it.
  kLeaveRoom,
};

// Copies `filePath` into `quarantineDir` ("" disables quarantine) under
// its quarantine name; never fails, tells what happened by a log record
// ("Copied failed file to quarantine", "Failed to copy file to
// quarantine", "Failed to create quarantine directory", "Quarantine
// disabled, keeping failed file in original directory"). A sparse file's
// copy is as sparse.
void CopyToQuarantine(const std::string& quarantineDir, const std::string& filePath,
                      QuarantineRoom room = QuarantineRoom::kAsAvailable);

// "<stem>_YYYYMMDD-HHMMSS<ext>" for the local time `now`; with a counter n
// > 0, "<stem>_YYYYMMDD-HHMMSS-<n><ext>".
std::string quarantineFileName(const std::string& baseName, std::time_t now, int counter = 0);

// The base name a quarantine copy was made from: quarantineFileName read
// backwards ("alarm_20240305-140709-2.json" gives "alarm.json"). Nothing
// for a name without the 15-character stamp in its place.
std::optional<std::string> quarantinedFrom(std::string_view copyName);

// A copy whose name had to be shortened keeps the file's whole name in a
// companion file beside it: the copy's name followed by this, holding the
// name and a line feed.
inline constexpr std::string_view kOriginalNameSuffix = ".original-name";

// The name of a quarantine copy in a directory whose names hold at most
// `nameMax` bytes: quarantineFileName when it fits; otherwise the stem is
// cut (never inside a UTF-8 sequence) so that the name and its companion's
// both fit, and `shortened` says that the companion must carry the name.
struct QuarantineName {
  std::string name;
  bool shortened = false;
};
QuarantineName fittedQuarantineName(const std::string& baseName, std::time_t now, int counter,
                                    std::size_t nameMax);

// The base name that the copy `copyName` in `dir` was made from: its
// companion's name when it has one that a shortening could have come from,
// else quarantinedFrom.
std::optional<std::string> quarantinedName(const std::string& dir, std::string_view copyName);

// Copies in the making carry names that start with this, so that no one
// who lists the quarantine takes them for copies.
inline constexpr std::string_view kQuarantinePartialPrefix = ".partial-";

}  // namespace tavel
