#include "daemon/start_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "daemon/hash_cache.h"
#include "support/files.h"
#include "support/guarded_dirs.h"
#include "support/guarded_files.h"
#include "upload/uploader.h"

namespace tavel {

namespace {

// Whether the content at `path` is not empty by the daemon's rule and not
// the content `known` (a digest, "" for none): read once for both.
bool newContent(const std::string& path, const std::string& known) {
  Result<FileSnapshot> read = snapshotFile(path, 64 * 1024);
  // A file that cannot be read now is named: the daemon could not send it
  // either, and the operator should know of it.
  if (!read.ok()) return true;
  if (!known.empty() && read->digest == known) return false;
  if (read->content) return !isEmptyContent(path, *read->content);
  Result<bool> empty = isEmptyFile(path);
  return !empty.ok() || !*empty;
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
                          const std::vector<WatchedDir>& dirs) {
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
    if (Result<struct stat> st = LstatNoFollow(e.path); st.ok()) {
      if (e.owed && !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
        account.replaced.push_back({e.path, std::string(FileTypeOf(st->st_mode))});
        account.forget.push_back(e.path);
      } else if (e.owed) {
        account.resume.push_back(e.path);
      }
      continue;
    }
    account.forget.push_back(e.path);
    if (e.owed) account.gone.push_back(e.path);
  }

  std::vector<std::pair<std::int64_t, std::string>> missed;
  for (const WatchedDir& w : dirs) {
    Result<std::vector<std::string>> names = ListDirectory(w.dir);
    if (!names.ok()) continue;
    for (const std::string& name : *names) {
      const std::string path = CleanPath(w.dir + "/" + name);
      if (LowerExtension(path) != w.ext) continue;
      Result<struct stat> st = LstatNoFollow(path);
      if (!st.ok() || S_ISDIR(st->st_mode)) continue;
      const FileStamp stamp = StampFrom(*st);
      auto known = byPath.find(path);
      if (known != byPath.end() && known->second->owed) continue;
      if (known != byPath.end() && known->second->stamp == stamp) continue;
      if (std::max(stamp.ctimeNs, stamp.mtimeNs) < createdNs) continue;
      if (!S_ISREG(st->st_mode)) {
        account.special.push_back(path);
        continue;
      }
      const std::string digest = known != byPath.end() ? known->second->digest : "";
      if (!newContent(path, digest)) {
        if (!digest.empty()) account.restamped.push_back(StateEntry{path, digest, stamp, false});
        continue;
      }
      missed.emplace_back(stamp.mtimeNs, path);
    }
  }
  std::sort(missed.begin(), missed.end());
  for (auto& [_, path] : missed) account.missed.push_back(std::move(path));
  return account;
}

}  // namespace tavel
