#include "daemon/start_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "daemon/hash_cache.h"
#include "support/files.h"
#include "upload/uploader.h"

namespace tavel {

namespace {

// A file larger than this is not empty by the daemon's rule: no alarm
// document is that much white space. Smaller ones are read whole, once.
constexpr std::size_t kReadUpTo = 64 * 1024;

// What the file at `path`, of `stamp`, holds against the content `known`
// took on. A file that cannot be read now counts as new: it is named, for
// the daemon could not send it either and the operator should know of it.
// Only a file of the size `known` had is read whole, to compare digests.
enum class Content { kNew, kTakenOn, kEmpty };
Content contentOf(const std::string& path, const FileStamp& stamp, const StateEntry* known,
                  const std::function<bool()>& stopped) {
  const bool sameSize =
      known != nullptr && !known->digest.empty() && known->stamp.size == stamp.size;
  if (static_cast<std::size_t>(stamp.size) <= kReadUpTo) {
    Result<FileSnapshot> read = snapshotFile(path, kReadUpTo);
    if (!read.ok()) return Content::kNew;
    if (sameSize && read->digest == known->digest) return Content::kTakenOn;
    if (read->content && isEmptyContent(path, *read->content)) return Content::kEmpty;
    return Content::kNew;
  }
  if (!sameSize) return Content::kNew;
  Result<std::string> digest = hashFileUnless(path, stopped);
  return digest.ok() && *digest == known->digest ? Content::kTakenOn : Content::kNew;
}

// Whether `path` lies in one of `dirs` but lacks that directory's extension.
bool foreignToItsDir(const std::string& path, const std::vector<WatchedDir>& dirs) {
  const std::string_view parent = ParentDirOfClean(path);
  for (const WatchedDir& w : dirs) {
    if (w.dir == parent) return LowerExtension(path) != w.ext;
  }
  return false;
}

}  // namespace

StartAccount checkAtStart(const std::vector<StateEntry>& entries, std::int64_t createdNs,
                          const std::vector<WatchedDir>& dirs,
                          const std::function<bool()>& stopped) {
  const auto stop = [&stopped] { return stopped && stopped(); };
  StartAccount account;
  std::unordered_map<std::string_view, const StateEntry*> byPath;
  byPath.reserve(entries.size());
  for (const StateEntry& e : entries) byPath.emplace(e.path, &e);

  for (const StateEntry& e : entries) {
    // Owed by an earlier release, which owed every entry cut short in its
    // quiet period whatever its name.
    if (e.owed && foreignToItsDir(e.path, dirs)) {
      account.forget.push_back(e.path);
      continue;
    }
    if (StampOf(e.path).ok()) {
      if (e.owed) account.resume.push_back(e.path);
      continue;
    }
    account.forget.push_back(e.path);
    if (e.owed) account.gone.push_back(e.path);
  }

  std::vector<std::pair<std::int64_t, std::string>> missed;
  for (const WatchedDir& w : dirs) {
    Result<std::vector<std::string>> names = DirectoryNames(w.dir);
    if (!names.ok()) continue;
    for (const std::string& name : *names) {
      if (stop()) {
        account.complete = false;
        return account;
      }
      const std::string path = CleanPath(w.dir + "/" + name);
      if (LowerExtension(path) != w.ext) continue;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const FileStamp stamp = StampFrom(st);
      auto known = byPath.find(path);
      if (known != byPath.end() && known->second->owed) continue;
      if (known != byPath.end() && known->second->stamp == stamp) continue;
      if (std::max(stamp.ctimeNs, stamp.mtimeNs) < createdNs) continue;
      const StateEntry* entry = known != byPath.end() ? known->second : nullptr;
      const Content content = contentOf(path, stamp, entry, stopped);
      if (content == Content::kTakenOn) {
        account.restamped.push_back(StateEntry{path, entry->digest, stamp, false});
        continue;
      }
      if (content == Content::kEmpty) continue;
      if (stop()) {
        account.complete = false;
        return account;
      }
      missed.emplace_back(stamp.mtimeNs, path);
    }
  }
  std::sort(missed.begin(), missed.end());
  for (auto& [_, path] : missed) account.missed.push_back(std::move(path));
  return account;
}

}  // namespace tavel
