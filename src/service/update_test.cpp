/*
 * Runs the whole update command against fake curl and systemctl programs, then checks the printed
 * text, the installed file, leftover files and the programs called. The fixture points the
 * process-wide systemPaths() and updateSettings() at a temporary directory and a fresh key, and
 * puts the saved values back afterwards. A test first publishes a binary and a signature under
 * their file names, then calls Update(), which returns what the command printed.
 */
#include "service/update.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "service/fake_programs_testutil.h"
#include "service/signing_key_testutil.h"
#include "support/build_info.h"
#include "support/files.h"
#include "support/system_paths.h"

namespace tavel {
namespace {

using ::testing::ElementsAre;
using Args = std::vector<std::string>;

// The two contents differ, so reading the installed file shows whether it was replaced.
constexpr std::string_view kOldProgram = "#!/bin/sh\necho old\n";
constexpr std::string_view kNewProgram = "#!/bin/sh\necho new\n";

// `update` against a fake curl that serves what the test publishes and a
// fake systemctl, with the installed executable in a temporary directory and
// a signing key made for the test built in.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tavel-update-XXXXXX";
    bin_ = mkdtemp(tmpl);
    // Both structs are copied whole before any field changes, so TearDown can undo whatever a test
    // alters later as well.
    saved_paths_ = systemPaths();
    saved_settings_ = updateSettings();
    systemPaths().executable = bin_ + "/tavel-connect";
    systemPaths().executable_download = bin_ + "/tavel-connect.tmp";
    // key_ is a member and so exists before SetUp runs. Its public half replaces the built-in key,
    // which lets Publish sign releases that the command accepts.
    updateSettings().public_key = key_.PublicKey();
    std::ofstream(Installed()) << kOldProgram;
    chmod(Installed().c_str(), 0755);
  }
  void TearDown() override {
    systemPaths() = saved_paths_;
    updateSettings() = saved_settings_;
    std::system(("rm -rf " + bin_).c_str());
  }

  std::string Installed() const { return bin_ + "/tavel-connect"; }
  std::string Download() const { return bin_ + "/tavel-connect.tmp"; }
  std::string FileName() const { return "tavel-connect-" + updateSettings().processor; }
  std::string Url(const std::string& version) const {
    return updateSettings().base_url + "/" + version + "/" + FileName();
  }
  void PublishBinary(std::string_view bytes) { fakes_.Serve(FileName(), std::string(bytes)); }
  void PublishSignature(std::string_view signature) {
    fakes_.Serve(FileName() + ".sig", std::string(signature));
  }
  // Signs exactly the bytes it serves. Tests that need a mismatch call the two halves themselves.
  void Publish(std::string_view bytes) {
    PublishBinary(bytes);
    PublishSignature(key_.Sign(bytes));
  }

  // RunUpdate returns nothing, so the captured text is the only direct sign of how it ended.
  std::string Update(const std::string& version = "") {
    std::ostringstream out;
    RunUpdate(version, out);
    return out.str();
  }
  std::string Downloading(const std::string& version = "latest") const {
    return "Downloading version " + version + " for architecture " + updateSettings().processor +
           "...\n";
  }
  std::vector<std::string> FilesInBin() const {
    std::vector<std::string> names;
    DIR* d = opendir(bin_.c_str());
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    // readdir promises no order, and ElementsAre compares in order.
    std::sort(names.begin(), names.end());
    return names;
  }
  mode_t InstalledMode() const {
    struct stat st {};
    EXPECT_EQ(stat(Installed().c_str(), &st), 0);
    // Keeps the permission, set-ID and sticky bits and drops the file type, so a plain 0755 can be
    // compared.
    return st.st_mode & 07777;
  }

  FakePrograms fakes_;
  TestSigningKey key_;
  std::string bin_;
  SystemPaths saved_paths_;
  UpdateSettings saved_settings_;
};

TEST_F(UpdateTest, VerifiedReleaseReplacesTheProgramAndRestartsTheService) {
  Publish(kNewProgram);
  EXPECT_EQ(Update(), Downloading() +
                          "Update successful. Restarting service...\n"
                          "Service restarted successfully.\n");
  EXPECT_EQ(ReadFile(Installed()).value(), kNewProgram);
  // The mode comes from the chmod on the downloaded file, since the rename brings in a new inode
  // and not the old file's mode.
  EXPECT_EQ(InstalledMode(), 0755u);
  EXPECT_THAT(FilesInBin(), ElementsAre("tavel-connect"));
  // The order is part of the check: binary, signature, and the restart only after both.
  EXPECT_THAT(fakes_.Calls(), ElementsAre(Args{"curl", "--fail", "--show-error", "-L", "-o",
                                               Download(), Url("latest")},
                                          Args{"curl", "--fail", "--show-error", "-L", "-o",
                                               Download() + ".sig", Url("latest") + ".sig"},
                                          Args{"systemctl", "restart", "tavel-connect.service"}));
  // One entry for each call above. Both curl runs keep our standard error for progress and
  // messages, while systemctl gets none of our streams.
  EXPECT_THAT(fakes_.Streams(),
              ElementsAre("in=null out=null err=ours", "in=null out=null err=ours",
                          "in=null out=null err=null"));
}

TEST_F(UpdateTest, AskedVersionGoesIntoTheUrl) {
  Publish(kNewProgram);
  EXPECT_THAT(Update("v1.2.3"), testing::StartsWith(Downloading("v1.2.3")));
  // curl's URL is its last argument, and the first call fetches the binary.
  EXPECT_EQ(fakes_.Calls().at(0).back(), Url("v1.2.3"));
  // The file of this build's processor: "armv6" on a Pi 1 or Zero.
  EXPECT_THAT(Url("v1.2.3"), testing::EndsWith("/api/packages/velmar/generic/morrik-tavel-connect/"
                                               "v1.2.3/tavel-connect-" +
                                               std::string(TargetArch)));
}

// Each case stops at a different point before install(). All must print a single failure line,
// keep the old program, remove the temporary files and never reach systemctl.
TEST_F(UpdateTest, FailuresBeforeTheRenameLeaveTheProgramAlone) {
  // A real signature over the right bytes, but from a second key pair, so only the choice of key
  // can make it fail.
  const std::string other = TestSigningKey().Sign(kNewProgram);
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string line;
  } cases[] = {
      {"download failed", [] {}, "Download failed: exit status 22"},
      {"missing signature", [&] { PublishBinary(kNewProgram); },
       "Signature check failed: signature download failed: exit status 22"},
      {"bad signature",
       [&] {
         PublishBinary(kNewProgram);
         // The right key signs the wrong bytes: the signature is well formed but belongs to the
         // old program.
         PublishSignature(key_.Sign(kOldProgram));
       },
       "Signature check failed: signature does not match the downloaded file"},
      {"signed by another key",
       [&] {
         PublishBinary(kNewProgram);
         PublishSignature(other);
       },
       "Signature check failed: signature does not match the downloaded file"},
      {"truncated signature",
       [&] {
         PublishBinary(kNewProgram);
         PublishSignature("short");
       },
       "Signature check failed: signature has 5 bytes, an Ed25519 signature has 64"},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so files and calls from the case before must not count in this
    // one.
    fakes_.Reset();
    c.publish();
    EXPECT_EQ(Update(), Downloading() + c.line + "\n") << c.name;
    EXPECT_EQ(ReadFile(Installed()).value(), kOldProgram) << c.name;
    EXPECT_THAT(FilesInBin(), ElementsAre("tavel-connect")) << c.name;
    // The last program run was still curl, so no restart was tried.
    EXPECT_EQ(fakes_.Calls().back()[0], "curl") << c.name;
  }
}

TEST_F(UpdateTest, WithoutABuiltInKeyNothingIsInstalled) {
  Publish(kNewProgram);
  // Cleared after publishing, so the release itself is correctly signed and the empty key alone
  // causes the refusal. The key is looked at after the binary is fetched, hence the "Downloading"
  // line in the expected text.
  updateSettings().public_key.clear();
  EXPECT_EQ(Update(), Downloading() +
                          "Signature check failed: no release signing key was built into this "
                          "program\n");
  EXPECT_EQ(ReadFile(Installed()).value(), kOldProgram);
  EXPECT_THAT(FilesInBin(), ElementsAre("tavel-connect"));
}

TEST_F(UpdateTest, FailedRenameLeavesTheProgramAlone) {
  Publish(kNewProgram);
  // A directory stands where the program should go. Renaming a regular file over it fails even for
  // root, which a test based on permissions could not ensure.
  systemPaths().executable = bin_ + "/installed";
  ASSERT_EQ(mkdir(systemPaths().executable.c_str(), 0755), 0);
  std::ofstream(systemPaths().executable + "/busy") << "x";
  EXPECT_EQ(Update(), Downloading() + "Failed to replace binary: rename " + Download() + " " +
                          systemPaths().executable + ": is a directory\n");
  // "tavel-connect" is the file SetUp wrote; the verified download has been removed.
  EXPECT_THAT(FilesInBin(), ElementsAre("installed", "tavel-connect"));
  // Two curl calls and no systemctl.
  EXPECT_EQ(fakes_.Calls().size(), 2u);
}

TEST_F(UpdateTest, FailedRestartStillLeavesTheNewProgram) {
  Publish(kNewProgram);
  // The restart comes after the rename, so its failure is only a warning and the new program stays
  // in place.
  fakes_.ExitWith("systemctl", "restart", 5);
  EXPECT_EQ(Update(), Downloading() +
                          "Update successful. Restarting service...\n"
                          "Warning: service restart failed: exit status 5\n"
                          "Please restart manually with 'sudo tavel-connect restart'.\n");
  EXPECT_EQ(ReadFile(Installed()).value(), kNewProgram);
  EXPECT_EQ(InstalledMode(), 0755u);
}

}  // namespace
}  // namespace tavel
