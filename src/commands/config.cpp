#include <sys/stat.h>

#include <ostream>

#include "commands/actions.h"
#include "config/config_file.h"
#include "config/dialogue.h"
#include "config/validate.h"
#include "daemon/figures.h"
#include "service/sandbox.h"
#include "service/service_commands.h"
#include "service/unit_file.h"
#include "support/files.h"
#include "support/prompt.h"
#include "support/system_paths.h"

namespace tavel {

namespace {

// The file as it is now: its inode and change time tell whether the dialogue
// wrote it.
struct FileVersion {
  ino_t inode = 0;
  struct timespec changed {};
  bool operator==(const FileVersion& o) const {
    return inode == o.inode && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

FileVersion versionOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_ctim};
}

// The settings the running daemon took at its start ("" when its figures do
// not say), or, failing that, those the file held before the dialogue.
std::string runningDigest(const std::string& before) {
  if (Result<std::string> text = ReadFile(FiguresPath(systemPaths().state_dir)); text.ok()) {
    if (Result<DaemonFigures> f = FiguresFromJSON(*text); f.ok() && !f->configDigest.empty()) {
      return f->configDigest;
    }
  }
  return before;
}

}  // namespace

int ConfigCommand(const Invocation& inv) {
  const std::string& path = systemPaths().config_file;
  const LoadedConfig old = LoadConfig();
  const std::string before = old.status.ok() ? ConfigDigest(old.config) : "";
  const FileVersion unwritten = versionOf(path);
  Console console{stdinReader(), inv.out};
  RunConfig(console);
  if (versionOf(path) == unwritten) return 0;
  // The daemon reads the file once, at its start: until it is restarted it
  // goes on with what it read then.
  const LoadedConfig saved = LoadConfig();
  if (!saved.status.ok()) return 0;
  const Config& cfg = saved.config;
  if (const SandboxCheck sandbox =
          CheckSandbox(ServiceDropInPath(), {cfg.JsonDir, cfg.PdfDir, cfg.QuarantineDir});
      sandbox.stale()) {
    std::string text = StaleSandboxText(sandbox);
    text[0] = 'T';
    inv.out << text << ".\n";
  }
  if (!IsServiceActive()) return 0;
  if (ConfigDigest(saved.config) != runningDigest(before)) {
    inv.out << "The running service still uses the old settings: 'sudo tavel-connect restart' "
               "starts it with the new ones.\n";
  }
  return 0;
}

}  // namespace tavel
