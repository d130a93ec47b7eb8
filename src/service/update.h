#pragma once

#include <iostream>
#include <string>

namespace tavel {

// Where releases come from and how they are trusted, fixed when the program
// is built (TAVEL_UPDATE_HOST, TAVEL_UPDATE_PUBLIC_KEY); tests replace them
// before any command runs.
struct UpdateSettings {
  // "https://<host>/api/packages/velmar/generic/morrik-tavel-connect"
  std::string base_url;
  // The raw Ed25519 public key that release signatures must verify
  // against; empty when the build has none, and then every update is refused.
  std::string public_key;
  // The processor name in release file names ("amd64" on x86-64).
  std::string processor;
};

UpdateSettings& updateSettings();

// The `update` command: downloads the release `version` ("latest" when
// empty) with curl, verifies its signature, replaces the installed
// executable in one step and restarts the service. Every outcome is a line
// on `out`; the command always ends with exit status 0.
void RunUpdate(const std::string& version, std::ostream& out = std::cout);

}  // namespace tavel
