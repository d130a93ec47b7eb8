#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "commands/actions.h"
#include "commands/foreground.h"
#include "support/directory_lock.h"
#include "support/durable_file.h"
#include "support/files.h"
#include "support/logger.h"
#include "upload/foreground_send.h"

namespace tavel {

namespace {

// One record per copy in the daemon's format, on standard error: a timer's
// runs land in the journal beside the daemon's own records.
void Record(Logger& records, const QuarantinedCopy& copy, const SendReport& report,
            const Status& removed, const std::string& apiKey) {
  const std::string& file = copy.file.path;
  const std::string& name = copy.file.name;
  switch (report.kind) {
    case SendReport::Kind::kSent:
      // The upload succeeded but the copy is still there for a later run to find, hence a warning
      // although the status is "uploaded".
      if (!removed.ok()) {
        records.Warn("Resent quarantined file but could not remove it",
                     {{"file", file},
                      {"name", name},
                      {"http_status", report.httpStatus},
                      {"error", removed.error()},
                      {"status", "uploaded"}});
        return;
      }
      records.Info("Resent quarantined file", {{"file", file},
                                               {"name", name},
                                               {"http_status", report.httpStatus},
                                               {"status", "uploaded"}});
      return;
    case SendReport::Kind::kSkippedEmpty:
      records.Info("Skipped empty quarantined file", {{"file", file}, {"name", name}});
      return;
    case SendReport::Kind::kFailed:
      records.Error("Failed to resend quarantined file", {{"file", file},
                                                          {"name", name},
                                                          {"error", withoutKey(report.why, apiKey)},
                                                          {"status", "failed"}});
      return;
    case SendReport::Kind::kNotSent:
      records.Info(
          "Resend cancelled",
          {{"file", file}, {"name", name}, {"reason", report.why}, {"status", "cancelled"}});
      return;
  }
}

// Removes the copy, then the companion that kept its whole name, if it has
// one: a companion left behind is skipped by every later run.
Status Remove(const std::string& path) {
  // The copy goes first. If this fails, the companion stays too, so the whole name is not lost for
  // the next attempt.
  if (::unlink(path.c_str()) != 0) return PosixError("remove", path, errno);
  std::string companion = path;
  companion += kOriginalNameSuffix;
  ::unlink(companion.c_str());
  (void)SyncDir(ParentDir(path));
  // Success means that the copy itself is gone; the results of removing the companion and syncing
  // the directory are ignored.
  return OkStatus();
}

}  // namespace

int ResendCommand(const Invocation& inv) {
  const std::optional<Config> cfg = loadConfigForSending(inv.out);
  if (!cfg) return 1;
  if (cfg->QuarantineDir.empty()) {
    inv.out << "Nothing to resend.\n";
    return 0;
  }
  const std::string& dir = cfg->QuarantineDir;
  // Two runs at once (a timer and a person) must never send a copy twice.
  Result<DirectoryLock> lock = DirectoryLock::TryLock(dir);
  if (!lock.ok()) {
    if (lock.error().sys_errno() == EWOULDBLOCK) {
      inv.out << "Another resend is running on " << dir << "; try again when it has ended.\n";
    } else {
      inv.out << "Failed to lock the quarantine directory: " << lock.error().text() << '\n';
    }
    return 1;
  }
  Result<std::vector<QuarantinedCopy>> copies = listQuarantine(dir);
  if (!copies.ok()) {
    inv.out << "Failed to read the quarantine directory: " << copies.error().text() << '\n';
    return 1;
  }
  if (copies->empty()) {
    inv.out << "Nothing to resend.\n";
    return 0;
  }
  Result<std::unique_ptr<ForegroundSession>> session = ForegroundSession::Start(inv.out);
  if (!session.ok()) {
    inv.out << "Failed to start sending: " << session.error().text() << '\n';
    return 1;
  }
  Logger records(STDERR_FILENO);
  // Under the timer both streams are the journal, where the records say it
  // all, each at its level: the lines would only say it a second time, at
  // info.
  const bool lines = !IsJournalOutput(STDOUT_FILENO) || !IsJournalOutput(STDERR_FILENO);
  SendTally tally;
  // The copy that got no answer at all: the server is down or out of reach,
  // and every later copy would wait out the same attempts (31 s each, past
  // the timer's next run). They are left for the next run.
  std::string unanswered;
  std::vector<std::string> left;
  for (const QuarantinedCopy& copy : *copies) {
    std::string label = copy.file.path;
    if (!copy.nameRecovered) {
      if (lines) {
        inv.out << EscapeForLine("Warning: " + copy.file.name +
                                 " is not named like a quarantine copy; it is sent under that "
                                 "name.")
                << '\n';
      }
    } else {
      label += " as " + copy.file.name;
    }
    if (!unanswered.empty()) {
      const SendReport report{SendReport::Kind::kNotSent, 0,
                              "left for the next run: the server did not answer " + unanswered};
      records.Warn("Quarantined file left for the next run", {{"file", copy.file.path},
                                                              {"name", copy.file.name},
                                                              {"reason", report.why},
                                                              {"status", "cancelled"}});
      left.push_back(label);
      tally.Add(label, report);
      continue;
    }
    const Result<FileKind> kind = checkSendable(copy.file);
    const SendReport report = kind.ok()
                                  ? (*session)->Send(copy.file, *kind, *cfg, label)
                                  : SendReport{SendReport::Kind::kFailed, 0, kind.error().text()};
    std::string line = reportLine(label, report);
    Status removed;
    if (report.kind == SendReport::Kind::kSent) {
      removed = Remove(copy.file.path);
      line += removed.ok() ? "; removed from the quarantine"
                           : "; could not remove it from the quarantine: " + removed.error().text();
    }
    // Names come from whoever wrote the files (a companion's too): escaped,
    // they cannot start a line of their own on the console or in the
    // journal.
    if (lines) inv.out << EscapeForLine(withoutKey(line, cfg->ApiKey)) << std::endl;
    Record(records, copy, report, removed, cfg->ApiKey);
    tally.Add(label, report);
    if (report.unanswered) unanswered = label;
  }
  if (!left.empty()) {
    std::string line = "The server did not answer " + unanswered + "; left for the next run:";
    for (std::size_t i = 0; i < left.size(); ++i) line += (i == 0 ? " " : ", ") + left[i];
    inv.out << EscapeForLine(line) << ".\n";
  }
  inv.out << EscapeForLine(tally.Summary((*session)->Interrupted())) << '\n';
  return tally.ExitStatus();
}

}  // namespace tavel
