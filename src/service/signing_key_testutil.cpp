/*
 * Makes a fresh Ed25519 key pair for each object and hands out the raw public key and signatures
 * that tests feed to the verifier. The object owns the key until its destructor.
 */
#include "service/signing_key_testutil.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace tavel {

namespace {

// Unlike assert, this still checks in builds that define NDEBUG.
void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

TestSigningKey::TestSigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  require(key_ != nullptr);
}

TestSigningKey::~TestSigningKey() { EVP_PKEY_free(key_); }

std::string TestSigningKey::PublicKey() const {
  std::string raw(32, '\0');
  // The length goes in as the buffer's size and comes back as the bytes written.
  std::size_t len = raw.size();
  require(EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &len) ==
              1 &&
          len == 32);
  return raw;
}

std::string TestSigningKey::Sign(std::string_view data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  require(ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // Signs the whole data in one call, as Ed25519 requires.
  require(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
          len == 64);
  EVP_MD_CTX_free(ctx);
  return sig;
}

}  // namespace tavel
