#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "daemon/state_store.h"

namespace tavel {

// A watched directory as the check at start sees it: its clean path and
// the extension (lower-case, with its dot) of the files it sends.
struct WatchedDir {
  std::string dir;
  std::string ext;
};

// What the state of an earlier run says about the files at this start.
struct StartAccount {
  // Owed paths whose file still exists: sent again.
  std::vector<std::string> resume;
  // Owed paths whose file is gone.
  std::vector<std::string> gone;
  // Files that arrived while the daemon was stopped, oldest first.
  std::vector<std::string> missed;
  // Entries to drop: their file no longer exists (gone included).
  std::vector<std::string> forget;
  // Files whose stamp changed but whose content is the one taken on: their
  // entry gets the new stamp, so the next start does not read them again.
  std::vector<StateEntry> restamped;
  // False when the check was stopped before it had looked at everything.
  bool complete = true;
};

// Compares the watched directories with the entries of an earlier run's
// state, made at `createdNs`. A file is missed when it has its directory's
// extension, is a regular file, not empty by the daemon's rule, was
// changed (created, written or moved in) after the state was made, and its
// content is not the one taken on for its path. Reads only files whose
// stamp differs from the entry's; owed paths are in `resume` or `gone`,
// never in `missed`. An owed path of a watched directory whose extension is
// not that directory's was never an alarm: it is only forgotten. Owed
// paths outside the watched directories are in `resume` too: the caller
// decides what to do with them.
//
// Meant to run beside the event loop: it reads no file whole unless it must
// tell whether a file of the size it had is the content taken on, and then
// looks at `stopped` between chunks as between files, and returns what it
// has (`complete` false) once that says so.
StartAccount checkAtStart(const std::vector<StateEntry>& entries, std::int64_t createdNs,
                          const std::vector<WatchedDir>& dirs,
                          const std::function<bool()>& stopped = {});

}  // namespace tavel
