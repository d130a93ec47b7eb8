// Quarantine names and copies.
#include "upload/quarantine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "support/durable_file.h"
#include "support/files.h"
#include "support/guarded_files.h"
#include "support/logger.h"

namespace tavel {

namespace {

// Quarantine names carry a counter only when the plain name is taken; past
// this many, something else is wrong and the copy fails with EEXIST.
constexpr int kMaxNameCounter = 1000;

// "YYYYMMDD-HHMMSS"
constexpr std::size_t kStampLength = 15;

// The extension: from the last "." of the last path element, dot included.
std::string_view Extension(std::string_view base) {
  const std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// Where copies in the making go: a short name, so that a name that fits
// as a quarantine copy fits here too.
std::string partialPrefix(const std::string& dir) {
  std::string prefix = CleanPath(dir);
  if (prefix == "/") prefix.clear();
  prefix.append("/").append(kQuarantinePartialPrefix);
  return prefix;
}

}  // namespace

std::string quarantineFileName(const std::string& baseName, std::time_t now, int counter) {
  const std::string_view ext = Extension(baseName);
  const std::string_view stem = std::string_view(baseName).substr(0, baseName.size() - ext.size());
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string name(stem);
  name.append("_").append(stamp);
  if (counter > 0) name.append("-").append(std::to_string(counter));
  name.append(ext);
  return name;
}

QuarantineName fittedQuarantineName(const std::string& baseName, std::time_t now, int counter,
                                    std::size_t nameMax) {
  std::string name = quarantineFileName(baseName, now, counter);
  if (name.size() <= nameMax) return {std::move(name), false};
  const std::string_view stem =
      std::string_view(baseName).substr(0, baseName.size() - Extension(baseName).size());
  const std::string_view rest = std::string_view(name).substr(stem.size());
  const std::size_t room = nameMax > kOriginalNameSuffix.size() + rest.size()
                               ? nameMax - kOriginalNameSuffix.size() - rest.size()
                               : 0;
  std::size_t keep = std::min(room, stem.size());
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return {std::string(stem.substr(0, keep)).append(rest), true};
}

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The stem of "<stem>_YYYYMMDD-HHMMSS", if `name` has that form.
std::optional<std::string_view> StemBeforeStamp(std::string_view name) {
  if (name.size() < kStampLength + 1) return std::nullopt;
  const std::string_view stamp = name.substr(name.size() - kStampLength);
  if (name[name.size() - kStampLength - 1] != '_' || !AllDigits(stamp.substr(0, 8)) ||
      stamp[8] != '-' || !AllDigits(stamp.substr(9))) {
    return std::nullopt;
  }
  return name.substr(0, name.size() - kStampLength - 1);
}

}  // namespace

std::optional<std::string> quarantinedFrom(std::string_view copyName) {
  const std::string_view ext = Extension(copyName);
  const std::string_view rest = copyName.substr(0, copyName.size() - ext.size());
  std::optional<std::string_view> stem = StemBeforeStamp(rest);
  if (const std::size_t dash = rest.rfind('-'); !stem && dash != std::string_view::npos) {
    const std::string_view counter = rest.substr(dash + 1);
    if (AllDigits(counter) && counter[0] != '0') stem = StemBeforeStamp(rest.substr(0, dash));
  }
  if (!stem) return std::nullopt;
  return std::string(*stem).append(ext);
}

namespace {

// The longest name the quarantine directory takes.
std::size_t NameMaxOf(const std::string& dir) {
  const long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<std::size_t>(max) : NAME_MAX;
}

// A companion's content, if it is a name that `fromCopy` (the copy's name
// read backwards) could be the shortening of: the same extension, a stem
// that starts with the copy's. A companion left behind by a copy removed by
// hand thus never names another copy.
std::optional<std::string> OriginalNameIn(std::string content, std::string_view fromCopy) {
  if (!content.ends_with('\n')) return std::nullopt;
  content.pop_back();
  if (content.empty() || content.size() > NAME_MAX ||
      content.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  const std::string_view ext = Extension(fromCopy);
  const std::string_view stem = fromCopy.substr(0, fromCopy.size() - ext.size());
  if (Extension(content) != ext || !content.starts_with(stem)) return std::nullopt;
  return content;
}

}  // namespace

std::optional<std::string> quarantinedName(const std::string& dir, std::string_view copyName) {
  std::optional<std::string> fromCopy = quarantinedFrom(copyName);
  if (!fromCopy) return std::nullopt;
  const std::string companion =
      CleanPath(dir + "/" + std::string(copyName) + std::string(kOriginalNameSuffix));
  // A name and its line feed; anything longer is not a companion.
  Result<UniqueFd> fd = OpenNoFollow(companion);
  if (!fd.ok()) return fromCopy;
  std::string content(NAME_MAX + 2, '\0');
  ssize_t n;
  do {
    n = ::read(fd->get(), content.data(), content.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<std::size_t>(n) == content.size()) return fromCopy;
  content.resize(static_cast<std::size_t>(n));
  if (std::optional<std::string> original = OriginalNameIn(std::move(content), *fromCopy)) {
    return original;
  }
  return fromCopy;
}

void CopyToQuarantine(const std::string& quarantineDir, const std::string& filePath) {
  Logger& log = logger();
  if (quarantineDir.empty()) {
    log.Info("Quarantine disabled, keeping failed file in original directory",
             {{"file", filePath}, {"status", "failed_not_quarantined"}});
    return;
  }
  if (Status s = EnsureDir(quarantineDir); !s.ok()) {
    log.Error("Failed to create quarantine directory",
              {{"file", filePath}, {"dir", quarantineDir}, {"error", s.error()}});
    return;
  }
  const std::string base = BaseName(filePath);
  const std::time_t now = std::time(nullptr);
  // A name too long to take the time stamp is shortened, and then its
  // companion keeps the whole name for resend.
  const std::size_t nameMax = NameMaxOf(quarantineDir);
  std::string dest =
      CleanPath(quarantineDir + "/" + fittedQuarantineName(base, now, 0, nameMax).name);
  // The copy is made under a name of its own and only then given its
  // quarantine name, so that a copy under that name is always whole: resend
  // may be listing the directory at any moment, and a kill -9 part-way
  // leaves only a file that nobody takes for a copy.
  Result<std::string> partial = MakeUniqueName(
      partialPrefix(quarantineDir),
      [&](const std::string& name) { return CopyFile(filePath, name, CopyMode::kExclusive); });
  if (!partial.ok()) {
    log.Error("Failed to copy file to quarantine",
              {{"file", filePath}, {"dest", dest}, {"error", partial.error()}});
    return;
  }
  // Two failed files with the same name in the same second must both
  // survive, so a taken name moves on to the next counter. A shortened
  // copy's companion is in place before the copy takes its name, so that
  // resend never finds the copy without it.
  std::string companion;  // where the companion is now; "" while unwritten
  for (int counter = 0;; ++counter) {
    const QuarantineName name = fittedQuarantineName(base, now, counter, nameMax);
    dest = CleanPath(quarantineDir + "/" + name.name);
    Status s = OkStatus();
    if (name.shortened && companion.empty()) {
      Result<std::string> written = MakeUniqueName(
          partialPrefix(quarantineDir),
          [&](const std::string& name) { return WriteNewFile(name, base + "\n", 0644); });
      s = written.ok() ? OkStatus() : Status(written.error());
      if (written.ok()) companion = std::move(*written);
    }
    if (s.ok() && name.shortened) {
      // Appended piece by piece: g++ 12 takes string + string for an
      // overlapping copy here (-Wrestrict).
      std::string to = dest;
      to.append(kOriginalNameSuffix);
      s = RenameNoReplace(companion, to);
      if (s.ok()) companion = to;
    }
    if (s.ok()) s = RenameNoReplace(*partial, dest);
    if (s.ok()) {
      log.Info("Copied failed file to quarantine",
               {{"file", filePath}, {"dest", dest}, {"status", "failed_quarantined_copy"}});
      return;
    }
    if (s.error().sys_errno() != EEXIST || counter == kMaxNameCounter) {
      ::unlink(partial->c_str());
      if (!companion.empty()) ::unlink(companion.c_str());
      log.Error("Failed to copy file to quarantine",
                {{"file", filePath}, {"dest", dest}, {"error", s.error()}});
      return;
    }
  }
}

}  // namespace tavel
