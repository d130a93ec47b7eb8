#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tavel {

// Releases are signed with Ed25519 (RFC 8032, the pure variant over the
// whole file): the signature is the raw 64 bytes, the public key the raw
// 32 bytes.
inline constexpr std::size_t kReleaseKeySize = 32;
inline constexpr std::size_t kReleaseSignatureSize = 64;

// Succeeds only when `signature` is a valid signature of `data` under
// `public_key`; the error says why the data cannot be trusted.
Status VerifyReleaseSignature(std::string_view data, std::string_view signature,
                              std::string_view public_key);

// The raw key from its hexadecimal form (64 digits).
Result<std::string> DecodeReleaseKey(std::string_view hex);

}  // namespace tavel
