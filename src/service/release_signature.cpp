/*
 * Checks an Ed25519 signature over a file held in memory, and turns a hexadecimal public key into
 * the raw bytes that check takes. Sizes are compared before OpenSSL sees a key or signature, so a
 * wrong length gets its own message. The failure paths after an OpenSSL call empty its error
 * queue, which outlives the call and would otherwise colour a later message.
 */
#include "service/release_signature.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace tavel {

namespace {

// As unique_ptr deleters these release the OpenSSL objects on the early returns too.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The oldest queued OpenSSL error as text; the queue is left empty so that
// no stale entry explains a later failure.
std::string openSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Status VerifyReleaseSignature(std::string_view data, std::string_view signature,
                              std::string_view public_key) {
  if (public_key.size() != kReleaseKeySize) {
    return Error("release signing key has " + std::to_string(public_key.size()) +
                 " bytes, an Ed25519 public key has 32");
  }
  if (signature.size() != kReleaseSignatureSize) {
    return Error("signature has " + std::to_string(signature.size()) +
                 " bytes, an Ed25519 signature has 64");
  }
  const std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()));
  if (!key) return Error("load release signing key: " + openSSLError());
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing and OpenSSL refuses a
  // separate digest for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Error("start signature check: " + openSSLError());
  }
  // Ed25519 is verified in one shot over the complete data, not fed in pieces. The result is 1 for
  // a match, 0 for a mismatch and negative when the check itself failed.
  const int rc =
      EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data), data.size());
  if (rc == 1) return OkStatus();
  if (rc < 0) return Error("check signature: " + openSSLError());
  ERR_clear_error();
  return Error("signature does not match the downloaded file");
}

Result<std::string> DecodeReleaseKey(std::string_view hex) {
  // The copy supplies the terminating NUL that the C function needs and a string_view does not
  // promise.
  const std::string text(hex);
  long len = 0;
  unsigned char* raw = OPENSSL_hexstr2buf(text.c_str(), &len);
  if (raw == nullptr) {
    ERR_clear_error();
    return Error("release signing key is not hexadecimal");
  }
  // The caller owns the buffer, so its bytes are copied out before it is freed.
  std::string key(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(len));
  OPENSSL_free(raw);
  if (key.size() != kReleaseKeySize) {
    return Error("release signing key has " + std::to_string(key.size()) +
                 " bytes, an Ed25519 public key has 32");
  }
  return key;
}

}  // namespace tavel
