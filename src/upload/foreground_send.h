#pragma once

#include <time.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/cancellation.h"
#include "support/result.h"
#include "support/secret_mask.h"
#include "upload/job_runner.h"
#include "upload/uploader.h"

namespace tavel {

// Sending named files now, for a person at a terminal or a timer: what
// `send`, `send --dry-run` and `resend` share. A file goes through the
// daemon's own upload job (the same body, HTTP client, attempts and waits)
// but is never copied into the quarantine: it stays where it is and the
// outcome is handed back for the caller to report.

enum class FileKind { kJSON, kPDF };

// "/api/incident/generic" or "/api/incident/pdf".
std::string_view endpointPath(FileKind kind);

// One file to send: read from `path`, sent as though its base name were
// `name`. `send` passes the file's own base name; `resend` the name the
// quarantine copy was made from, so that a PDF gets its incident identifier
// back.
struct ForegroundFile {
  std::string path;
  std::string name;
};

// Whether the file can be sent by hand, and as what: the kind from the
// extension of `name` (".json" or ".pdf" in any letter case, as the daemon
// tells them apart), and `path` a regular file that is not a symbolic link
// and can be opened. Errors are one short phrase for a person ("not a .json
// or .pdf file", "is a directory", "open <path>: no such file or
// directory").
Result<FileKind> checkSendable(const ForegroundFile& file);

// What became of one file.
struct SendReport {
  enum class Kind { kSent, kSkippedEmpty, kFailed, kNotSent };
  Kind kind = Kind::kFailed;
  long httpStatus = 0;  // kSent, and kFailed for a rejection
  std::string why;      // kFailed and kNotSent: one line
  // kFailed: every attempt went without an answer (the server is down or
  // out of reach), as opposed to a rejection or a file no request can be
  // made of.
  bool unanswered = false;
};

// Called as a back-off wait begins: the attempt that failed, the wait, and
// the attempt's error.
using BackoffNotice =
    std::function<void(int attempt, std::chrono::milliseconds wait, const Error& error)>;

// Runs the upload job of one file that checkSendable accepted, to api_url
// followed by the kind's endpoint. A cancelled `ctx` ends it as the
// daemon's jobs end (a request in flight is aborted), as kNotSent.
Task<SendReport> sendInForeground(const Uploader& uploader, const CancellationContext& ctx,
                                  ForegroundFile file, FileKind kind, std::string apiUrl,
                                  std::string apiKey, BackoffNotice onBackoff);

// "<label>: sent (HTTP 201)", "<label>: skipped: empty file",
// "<label>: failed: <why>", "<label>: not sent: <why>".
std::string reportLine(std::string_view label, const SendReport& report);

// "<label>: attempt 2 of 5 failed (<error>); waiting 2 s before the next
// attempt" (after the last attempt: "before giving up").
std::string backoffLine(std::string_view label, int attempt, std::chrono::milliseconds wait,
                        const Error& error);

// The request the daemon would make of the file: the method and URL, the
// headers it carries (the bearer token masked), a blank line and the body
// (for a PDF the two parts with the file's bytes replaced by a note of
// their size). `apiUrl` "" shows the URL as not configured. An error says
// what would keep the file from being sent: unreadable, empty, or an alarm
// the mapping refuses (invalid JSON, not an object, nested too deep).
Result<std::string> describeRequest(const ForegroundFile& file, FileKind kind,
                                    const std::string& apiUrl);

// Whether a request can be made of the file as it is now: the reasons
// describeRequest gives for an unreadable file or an alarm the mapping
// refuses, and none for an empty file (the job skips it). Waiting does not
// mend such a file, so a person's send fails it at once instead of
// spending the job's attempts and waits on it.
Status checkBuildable(const ForegroundFile& file, FileKind kind);

// The API key's stand-in wherever a request is shown: the records' own.
inline constexpr std::string_view kMaskedKey = kMaskedSecret;

// A copy in the quarantine directory, and the name it was made from.
struct QuarantinedCopy {
  ForegroundFile file;
  bool nameRecovered = true;  // false: not named like a copy, sent under its own name
};

// The copies in `dir`, oldest first (by modification time, then name).
// Entries whose names start with "." are left out: copies in the making
// and anything else hidden there; so are the companions that keep the
// whole names of shortened copies (quarantinedName reads them).
Result<std::vector<QuarantinedCopy>> listQuarantine(const std::string& dir);

// How many copies listQuarantine would list, and when the oldest was last
// modified, found while the directory is read, without keeping a name: a
// quarantine of 100,000 copies costs no more memory than one of ten.
struct QuarantineCount {
  std::size_t copies = 0;
  struct timespec oldest {};  // of the oldest copy; zero without copies
};
Result<QuarantineCount> countQuarantine(const std::string& dir);

}  // namespace tavel
