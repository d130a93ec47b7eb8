#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/notifier.h"
#include "support/result.h"

namespace tavel {

// The watched directories whose watch the kernel ended (deleted, moved
// away, unmounted), until each is watched again. Every alarm written there
// meanwhile would be missed, so a loss is an ERROR record at once, and the
// directory is looked for every kLookEvery until one exists at its path
// again; with nothing lost there is nothing to look at, and the event loop
// sleeps without a time-out. A directory is only ever taken up again as
// itself: the daemon runs as root, and a symbolic link in its place would
// have it read and send the files of whatever directory the link names, so
// a link is refused (one ERROR record) and looked at again later. Used by
// the event loop's thread only.
class LostWatches {
 public:
  using Clock = std::chrono::steady_clock;

  // How often a lost directory is looked for.
  static constexpr std::chrono::milliseconds kLookEvery{1000};

  // ERROR record naming `dir` and the cause; looked for from now on.
  void Lost(const NotifierLostWatch& lost, Clock::time_point now);

  bool Empty() const { return lost_.empty(); }
  // Whether `dir` is lost now.
  bool Contains(std::string_view dir) const;

  // Milliseconds until the next look is due (0 when it is), -1 while
  // nothing is lost: a poll time-out.
  int MsUntilLook(Clock::time_point now) const;

  // When a look is due: adds every lost directory that is a directory
  // again to `notifier` (Notifier::AddNoLinks) and guards it in
  // guardedDirs(), with an INFO record, and returns them. What keeps
  // another from being watched (a symbolic link at it or above it, a file,
  // an error) is recorded once for as long as it lasts.
  std::vector<std::string> LookAgain(Notifier& notifier, Clock::time_point now);

 private:
  struct Entry {
    std::string dir;
    std::string refusal;  // the text last recorded for it, "" for none
  };
  std::vector<Entry> lost_;
  Clock::time_point nextLook_{};
};

// The paths ("<dir>/<name>") of the entries in `dir`: what was created there
// while it was not watched, handed on as created once it is watched again.
// Listed through the directory's held handle (ListDirectory); otherwise no
// link in its path is followed ("open <dir>: is a symbolic link, not
// followed").
Result<std::vector<std::string>> EntriesOf(const std::string& dir);

}  // namespace tavel
