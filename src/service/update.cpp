#include "service/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "service/release_signature.h"
#include "service/unit_file.h"
#include "support/build_info.h"
#include "support/durable_file.h"
#include "support/files.h"
#include "support/process.h"
#include "support/system_paths.h"

#ifndef TAVEL_UPDATE_HOST
#error "TAVEL_UPDATE_HOST must name the package registry that serves releases"
#endif
#ifndef TAVEL_UPDATE_PUBLIC_KEY
#error "TAVEL_UPDATE_PUBLIC_KEY must hold the release signing key (may be empty)"
#endif

namespace tavel {

namespace {

UpdateSettings builtInSettings() {
  UpdateSettings settings;
  settings.base_url = std::string("https://") + TAVEL_UPDATE_HOST +
                      "/api/packages/velmar/generic/morrik-tavel-connect";
  // The build checks the key's form; a key that still does not decode
  // leaves none, which refuses every update rather than trusting anything.
  if (auto key = DecodeReleaseKey(TAVEL_UPDATE_PUBLIC_KEY); key.ok()) {
    settings.public_key = std::move(key.value());
  }
  settings.processor = std::string(TargetArch);
  return settings;
}

// curl writes `url` to `dest` and fails on an HTTP error status; its
// progress meter and messages go to our standard error.
Status download(const std::string& url, const std::string& dest) {
  return RunProgram("curl", {"--fail", "--show-error", "-L", "-o", dest, url}, Streams::kErrorOnly);
}

// Fetches the release's detached signature (published next to it with the
// suffix ".sig") and checks the downloaded file against it.
Status verifyRelease(const std::string& url, const std::string& file) {
  const std::string& key = updateSettings().public_key;
  if (key.empty()) return Error("no release signing key was built into this program");
  const std::string sig_path = file + ".sig";
  const Status fetched = download(url + ".sig", sig_path);
  Result<std::string> signature =
      fetched.ok() ? ReadFile(sig_path) : Error::Wrap("signature download failed", fetched.error());
  ::unlink(sig_path.c_str());
  if (!signature.ok()) return std::move(signature).error();
  const Result<std::string> data = ReadFile(file);
  if (!data.ok()) return data.error();
  return VerifyReleaseSignature(data.value(), signature.value(), key);
}

// Makes the verified file executable and puts it in place of the installed
// one; on failure the failed line is printed and the temporary file removed.
bool install(const std::string& tmp, const std::string& target, std::ostream& out) {
  if (::chmod(tmp.c_str(), 0755) != 0) {
    const Error error = PosixError("chmod", tmp, errno);
    out << "Failed to set permissions: " << error.text() << "\n";
    return false;
  }
  // Flushed before the rename, so that a power cut cannot leave a
  // truncated program under the installed name.
  Status s = SyncFile(tmp);
  if (s.ok() && ::rename(tmp.c_str(), target.c_str()) != 0) {
    s = PosixError("rename", tmp + " " + target, errno);
  }
  if (!s.ok()) {
    out << "Failed to replace binary: " << s.error().text() << "\n";
    return false;
  }
  // The new program is in place; a directory that cannot be flushed only
  // leaves the rename to the kernel's own write-back.
  (void)SyncDir(ParentDir(target));
  return true;
}

}  // namespace

UpdateSettings& updateSettings() {
  static UpdateSettings settings = builtInSettings();
  return settings;
}

void RunUpdate(const std::string& requested, std::ostream& out) {
  const std::string version = requested.empty() ? "latest" : requested;
  const UpdateSettings& settings = updateSettings();
  const std::string& tmp = systemPaths().executable_download;
  out << "Downloading version " << version << " for architecture " << settings.processor << "...\n"
      << std::flush;  // before curl's progress meter on the shared terminal
  const std::string url =
      settings.base_url + "/" + version + "/tavel-connect-" + settings.processor;

  // curl keeps the mode of a file it overwrites: a leftover temporary file
  // must not lend its mode to an unchecked download.
  ::unlink(tmp.c_str());
  if (Status s = download(url, tmp); !s.ok()) {
    ::unlink(tmp.c_str());
    out << "Download failed: " << s.error().text() << "\n";
    return;
  }
  // A file that fails the check, or cannot be checked, is never made
  // executable.
  if (Status s = verifyRelease(url, tmp); !s.ok()) {
    ::unlink(tmp.c_str());
    out << "Signature check failed: " << s.error().text() << "\n";
    return;
  }
  if (!install(tmp, systemPaths().executable, out)) {
    ::unlink(tmp.c_str());
    return;
  }

  out << "Update successful. Restarting service...\n";
  if (Status s =
          RunProgram("systemctl", {"restart", std::string(kServiceName)}, Streams::kDetached);
      !s.ok()) {
    out << "Warning: service restart failed: " << s.error().text() << "\n"
        << "Please restart manually with 'sudo tavel-connect restart'.\n";
    return;
  }
  out << "Service restarted successfully.\n";
}

}  // namespace tavel
