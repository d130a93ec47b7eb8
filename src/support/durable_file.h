#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/result.h"

namespace tavel {

// Replaces the file at `path` by `data` so that a crash or a power cut at
// any moment leaves either the complete old file or the complete new one:
// the data goes into a new temporary file in the same directory (created
// exclusively with mode 0600), is flushed to stable storage, and is renamed
// over `path`; then the directory is flushed. An existing file's mode and
// owner carry over; a new file gets `new_mode` less the umask. On failure
// the temporary file is removed and `path` is unchanged. Errors name the
// failed operation and its path ("open /etc/.x.tmp-123456: permission denied").
//
// Durability::kUnflushed flushes nothing: a crash of the process still leaves
// one whole file, a power cut may leave the old one, an empty one or none. For a file
// rewritten often whose loss costs nothing, where a flush each time would
// wear an SD card.
enum class Durability { kFlushed, kUnflushed };
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode,
                       Durability durability = Durability::kFlushed);

// Flushes a file's data and metadata to stable storage.
Status SyncFile(const std::string& path);

// Flushes a directory, so that files created or renamed in it survive a
// power cut.
Status SyncDir(const std::string& dir);

}  // namespace tavel
