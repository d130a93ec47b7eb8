#include <ostream>

#include "commands/actions.h"
#include "commands/foreground.h"
#include "config/validate.h"
#include "daemon/state_store.h"
#include "support/files.h"
#include "support/guarded_dirs.h"
#include "support/system_paths.h"
#include "upload/foreground_send.h"

namespace tavel {

namespace {

// The watched directories are guarded, opened without following a link
// anywhere in their paths, so that a file named in one of them is read in
// that very directory: a link that the directory's owner put in its place,
// or above it, leads nowhere. A directory that cannot be opened so is left
// to the file's own checks.
void holdWatchedDirs(const Config& cfg) {
  for (const std::string* dir : {&cfg.JsonDir, &cfg.PdfDir}) {
    if (dir->empty()) continue;
    if (Result<std::string> absolute = AbsolutePath(*dir); absolute.ok()) {
      (void)guardedDirs().Guard(CleanPath(*absolute));
    }
  }
}

// Where `path` is read from: in a watched directory its clean absolute
// form, which is reached in the guarded directory; elsewhere as given.
std::string readFrom(const std::string& path) {
  Result<std::string> absolute = AbsolutePath(path);
  if (!absolute.ok()) return path;
  std::string clean = CleanPath(*absolute);
  return guardedDirs().IdentityOf(ParentDir(clean)) ? clean : path;
}

// What each file would become, without a server and without a
// configuration file if there is none (the URL then shows as not
// configured), so that a new alarm system can be tried before anything is
// set up. Only the URL is taken from the configuration; one that cannot be
// used (an ordinary user may not read the root-only file) is left aside
// with a line that says why, not a failure: nothing here needs it.
int DryRun(const Invocation& inv) {
  LoadedConfig loaded = LoadConfig();
  if (!loaded.status.ok() && !loaded.status.error().IsNotFound()) {
    inv.out << "Configuration not used, the URL is shown as not configured: "
            << withoutKey(loaded.status.error().text(), loaded.config.ApiKey) << '\n';
  }
  const std::string url = loaded.status.ok() ? loaded.config.ApiUrl : "";
  const std::string& key = loaded.config.ApiKey;
  if (loaded.status.ok()) holdWatchedDirs(loaded.config);
  int wouldSend = 0;
  for (const std::string& path : inv.args) {
    const ForegroundFile file{readFrom(path), BaseName(path)};
    Result<FileKind> kind = checkSendable(file);
    Result<std::string> request = kind.ok() ? describeRequest(file, *kind, url) : kind.error();
    if (!request.ok()) {
      inv.out << withoutKey(path + ": would not be sent: " + request.error().text(), key) << '\n';
      continue;
    }
    ++wouldSend;
    inv.out << withoutKey(path + ": would be sent as\n" + *request, key) << '\n';
  }
  inv.out << wouldSend << " of " << inv.args.size() << " files would be sent.\n";
  return wouldSend == static_cast<int>(inv.args.size()) ? 0 : 1;
}

// The files among `paths` that lie in a watched directory, as the daemon
// names them.
std::vector<std::string> watchedPaths(const Config& cfg, const std::vector<std::string>& paths) {
  std::vector<std::string> watched;
  for (const std::string& path : paths) {
    const Result<std::string> absolute = AbsolutePath(path);
    if (!absolute.ok()) continue;
    const std::string clean = CleanPath(*absolute);
    const std::string_view dir = ParentDirOfClean(clean);
    if (dir == CleanPath(cfg.JsonDir) || (!cfg.PdfDir.empty() && dir == CleanPath(cfg.PdfDir))) {
      watched.push_back(clean);
    }
  }
  return watched;
}

}  // namespace

int SendCommand(const Invocation& inv) {
  if (inv.args.empty()) {
    inv.err << "Error: send needs at least one FILE\nRun 'tavel-connect send --help' for usage.\n";
    return 1;
  }
  if (inv.dry_run) return DryRun(inv);
  const std::optional<Config> cfg = loadConfigForSending(inv.out);
  if (!cfg) return 1;
  Result<std::unique_ptr<ForegroundSession>> session = ForegroundSession::Start(inv.out);
  if (!session.ok()) {
    inv.out << "Failed to start sending: " << session.error().text() << '\n';
    return 1;
  }
  holdWatchedDirs(*cfg);
  SendTally tally;
  std::vector<std::string> delivered;
  for (const std::string& path : inv.args) {
    const ForegroundFile file{readFrom(path), BaseName(path)};
    const Result<FileKind> kind = checkSendable(file);
    const SendReport report = kind.ok()
                                  ? (*session)->Send(file, *kind, *cfg, path)
                                  : SendReport{SendReport::Kind::kFailed, 0, kind.error().text()};
    inv.out << withoutKey(reportLine(path, report), cfg->ApiKey) << std::endl;
    tally.Add(path, report);
    if (report.kind == SendReport::Kind::kSent) delivered.push_back(path);
  }
  // The daemon's next start neither names nor sends again what went here.
  RecordDelivered(systemPaths().state_dir, watchedPaths(*cfg, delivered));
  inv.out << tally.Summary((*session)->Interrupted()) << '\n';
  return tally.ExitStatus();
}

}  // namespace tavel
