#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/hash_cache.h"
#include "support/guarded_files.h"
#include "support/result.h"

namespace tavel {

// What a look at a file found that its writer has just closed, or that was
// moved in: whether it can be sent now, without waiting for its quiet
// period.
enum class Wholeness {
  kWhole,           // complete, and no process has it open for writing
  kNotWhole,        // incomplete, empty, not a regular file, unreadable
  kOpenForWriting,  // another writer still has it open; may be asked again
  kCannotTell,      // whether it is open for writing is not known (`why`)
};

struct ClosedFileLook {
  Wholeness verdict = Wholeness::kNotWhole;
  // For kWhole: the file as the content check reads it (its digest, and a
  // JSON document of up to `keepUpTo` bytes itself), from the one read
  // that found it whole.
  Result<FileSnapshot> read = Error("not whole");
  // For kWhole of an alarm document whose content `read` keeps: its
  // request body (jsonRequestBody), built by the very parse that found the
  // document complete, so that its upload need not parse it again.
  std::optional<std::string> body;
  // For kCannotTell: the failure of the question.
  Error why = Error("");
};

// Looks at the file at `path` once. Whole means: a regular file, not empty,
// that reads as one complete JSON document (`pdf` false; one of up to
// kWholeDocumentUpTo bytes) or ends with a PDF's end-of-file marker
// ("%%EOF" within its last 1,024 bytes, followed by nothing but line ends
// and blanks; `pdf` true), and that no process has open for writing once
// it has been read.
//
// Written on the kernel's leases, since nothing else tells, at a cost of
// two system calls, whether any process has a file open for writing (a
// close event says only that one writer let go of it, and a file may have
// two): a read lease is refused while the file is open for writing, and is
// let go again at once. The file is opened as the content check opens it
// (a symbolic link is refused: not whole). The first look sets SIGIO to
// be ignored: a writer opening the file in the moment the lease is held
// makes the kernel send it, and its default action ends the process. That
// writer waits for the microseconds until the lease is let go (one that
// opens without blocking is told to try again). A file system without
// leases, or a process without CAP_LEASE looking at another user's file,
// gives kCannotTell.
ClosedFileLook lookAtClosedFile(const std::string& path, bool pdf, std::size_t keepUpTo);
// The same, the file opened through `opener`: the looks at a batch of
// files of one directory reach the directory once.
ClosedFileLook lookAtClosedFile(const std::string& path, bool pdf, std::size_t keepUpTo,
                                NoFollowOpener& opener);

// A JSON document larger than this waits for its quiet period: it would
// have to be read whole once more only to learn that it is complete.
inline constexpr std::size_t kWholeDocumentUpTo = 4 * 1024 * 1024;

// Whether `tail`, the last bytes of a file (up to 1,024), holds a PDF's
// end-of-file marker followed by nothing but line ends and blanks.
bool endsWithPdfMarker(std::string_view tail);

}  // namespace tavel
