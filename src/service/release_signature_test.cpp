/*
 * Tests signature checking at two levels: first the C++ functions with keys made in the process,
 * then the release shell script together with those functions. The script tests run real commands
 * in a temporary directory that lives for one test. They pass files from step to step, so the key
 * must exist before signing and the signed output before verification.
 */
#include "service/release_signature.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "service/signing_key_testutil.h"
#include "support/files.h"
#include "support/process.h"

namespace tavel {
namespace {

using namespace std::string_literals;

// The literal is split after \x7f because the E of ELF is a hexadecimal digit and would join the
// escape. The s suffix keeps the length, so the text after the embedded NUL is part of the data.
const std::string kRelease =
    "\x7f"
    "ELF release bytes\0with a NUL"s;

// Each case after the first spoils one input of a valid set. An empty error text stands for
// success.
TEST(ReleaseSignature, OnlyTheSignedFileUnderTheBuiltInKeyPasses) {
  const TestSigningKey key, other;
  const std::string good = key.Sign(kRelease);
  std::string flipped = good;
  // Flipping one bit keeps the length at 64, so the case gets past the size check and fails in the
  // cryptographic one.
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  struct Case {
    std::string name, data, signature, public_key, error;
  } cases[] = {
      {"signed", kRelease, good, key.PublicKey(), ""},
      {"changed file", kRelease + "!", good, key.PublicKey(),
       "signature does not match the downloaded file"},
      {"changed signature", kRelease, flipped, key.PublicKey(),
       "signature does not match the downloaded file"},
      {"other key", kRelease, other.Sign(kRelease), key.PublicKey(),
       "signature does not match the downloaded file"},
      {"empty signature", kRelease, "", key.PublicKey(),
       "signature has 0 bytes, an Ed25519 signature has 64"},
      {"cut signature", kRelease, good.substr(0, 63), key.PublicKey(),
       "signature has 63 bytes, an Ed25519 signature has 64"},
      {"no key", kRelease, good, "",
       "release signing key has 0 bytes, an Ed25519 public key has 32"},
  };
  for (const auto& c : cases) {
    const Status s = VerifyReleaseSignature(c.data, c.signature, c.public_key);
    EXPECT_EQ(s.ok() ? "" : s.error().text(), c.error) << c.name;
  }
}

TEST(ReleaseSignature, KeyDecodesFromHex) {
  const std::string hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const auto key = DecodeReleaseKey(hex);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 32u);
  // The first digit pair, d7, becomes the first byte. The cast matters where char is signed and
  // 0xd7 would compare as a negative number.
  EXPECT_EQ(static_cast<unsigned char>((*key)[0]), 0xd7);
  EXPECT_EQ(DecodeReleaseKey("zz").error().text(), "release signing key is not hexadecimal");
  // Dropping two digits leaves 62, which decode cleanly to 31 bytes, so the length check is what
  // refuses them.
  EXPECT_EQ(DecodeReleaseKey(hex.substr(2)).error().text(),
            "release signing key has 31 bytes, an Ed25519 public key has 32");
}

// The release script and the program agree: what the script signs with a
// private key, the program accepts under the public key the script prints.
class ReleaseScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, hence a writable array and not a literal.
    char tmpl[] = "/tmp/tavel-release-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  Status Sh(const std::string& script) {
    return RunProgram("sh", {"-c", script}, Streams::kErrorOnly);
  }

  std::string dir_;
  const std::string script_ = std::string(TAVEL_SOURCE_DIR) + "/scripts/release-sign.sh";
};

// Runs the script's whole path: make a key, sign a copy of /bin/true, print the public key, then
// verify with the program's own code.
TEST_F(ReleaseScriptTest, SignatureVerifiesUnderThePrintedKey) {
  ASSERT_TRUE(Sh(script_ + " --new-key " + dir_ + "/signing.pem").ok());
  ASSERT_TRUE(Sh("cp /bin/true " + dir_ + "/tavel-connect").ok());
  ASSERT_TRUE(Sh(script_ + " " + dir_ + "/signing.pem " + dir_ + "/tavel-connect " + dir_ +
                 "/dist > " + dir_ + "/out")
                  .ok());
  ASSERT_TRUE(Sh(script_ + " --public-key " + dir_ + "/signing.pem > " + dir_ + "/pub").ok());
  const std::string pub = ReadFile(dir_ + "/pub").value();
  // The key is the first line of the output; the newline must go, as it is no hexadecimal digit.
  const auto key = DecodeReleaseKey(pub.substr(0, pub.find('\n')));
  ASSERT_TRUE(key.ok()) << pub;
  const std::string release = ReadFile(dir_ + "/dist/tavel-connect-amd64").value();
  // Signing must leave the release bytes as they were.
  EXPECT_EQ(release, ReadFile("/bin/true").value());
  EXPECT_TRUE(VerifyReleaseSignature(
                  release, ReadFile(dir_ + "/dist/tavel-connect-amd64.sig").value(), key.value())
                  .ok());
  // sha256sum looks up the listed names from the working directory, hence the cd.
  EXPECT_TRUE(Sh("cd " + dir_ + "/dist && sha256sum -c --quiet tavel-connect-amd64.sha256").ok());
}

// A non-zero exit alone would not show that no key was left behind, so the file's absence is
// checked as well.
TEST_F(ReleaseScriptTest, RefusesAKeyInsideTheRepository) {
  EXPECT_FALSE(Sh(script_ + " --new-key " + std::string(TAVEL_SOURCE_DIR) + "/signing.pem").ok());
  EXPECT_NE(access((std::string(TAVEL_SOURCE_DIR) + "/signing.pem").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tavel
