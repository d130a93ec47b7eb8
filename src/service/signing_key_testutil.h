#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>

namespace tavel {

// A fresh Ed25519 key pair made when the test runs, standing in for the
// release signing key that lives outside the repository.
class TestSigningKey {
 public:
  TestSigningKey();
  ~TestSigningKey();
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  // The raw 32-byte public key.
  std::string PublicKey() const;
  // The raw 64-byte signature of `data`.
  std::string Sign(std::string_view data) const;

 private:
  EVP_PKEY* key_;
};

}  // namespace tavel
