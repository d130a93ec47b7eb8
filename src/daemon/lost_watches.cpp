#include "daemon/lost_watches.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "support/guarded_dirs.h"
#include "support/guarded_files.h"
#include "support/logger.h"

namespace tavel {

void LostWatches::Lost(const NotifierLostWatch& lost, Clock::time_point now) {
  const bool known =
      std::any_of(lost_.begin(), lost_.end(), [&](const Entry& e) { return e.dir == lost.dir; });
  if (known) return;
  logger().Error("Watcher: directory lost, files written there are not seen until it is back",
                 {{"dir", lost.dir}, {"reason", lost.reason}});
  if (lost_.empty()) nextLook_ = now + kLookEvery;
  lost_.push_back(Entry{lost.dir, {}});
}

int LostWatches::MsUntilLook(Clock::time_point now) const {
  if (lost_.empty()) return -1;
  if (now >= nextLook_) return 0;
  // Rounded up, so that the wait does not end a moment before the look is due.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextLook_ - now);
  return static_cast<int>(left.count());
}

std::vector<std::string> LostWatches::LookAgain(Notifier& notifier, Clock::time_point now) {
  std::vector<std::string> found;
  if (lost_.empty() || now < nextLook_) return found;
  nextLook_ = now + kLookEvery;
  Logger& log = logger();
  for (auto it = lost_.begin(); it != lost_.end();) {
    Result<DirIdentity> added = notifier.AddNoLinks(it->dir);
    if (added.ok()) {
      // From now on its files are reached in this directory, and in no other.
      guardedDirs().Guard(it->dir, *added);
      log.Info("Watcher: watching directory again", {{"dir", it->dir}});
      found.push_back(std::move(it->dir));
      it = lost_.erase(it);
      continue;
    }
    const int cause = added.error().sys_errno();
    if (cause == ENOENT) {
      it->refusal.clear();  // gone for now: whatever stands there next is told again
      ++it;
      continue;
    }
    // A link and a file both fail; only a link is worth its own record,
    // since it is the one that would lead elsewhere: the directory itself,
    // or one above it.
    Result<struct stat> st = StatNoFollow(it->dir);
    const bool itself = !st.ok() && st.error().sys_errno() == ELOOP;
    const bool link = itself || cause == ELOOP;
    const Error why = itself ? st.error() : added.error();
    if (why.text() != it->refusal) {
      it->refusal = why.text();
      if (link) {
        log.Error("Watcher: refusing directory replaced by a symbolic link",
                  {{"dir", it->dir}, {"error", why}});
      } else {
        log.Error("Watcher: cannot watch directory again", {{"dir", it->dir}, {"error", why}});
      }
    }
    ++it;
  }
  return found;
}

bool LostWatches::Contains(std::string_view dir) const {
  return std::any_of(lost_.begin(), lost_.end(), [&](const Entry& e) { return e.dir == dir; });
}

Result<std::vector<std::string>> EntriesOf(const std::string& dir) {
  Result<std::vector<std::string>> names = ListDirectory(dir);
  if (!names.ok()) return names.error();
  std::vector<std::string> paths;
  paths.reserve(names->size());
  for (const std::string& name : *names) paths.push_back(dir + "/" + name);
  return paths;
}

}  // namespace tavel
