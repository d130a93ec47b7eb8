#include "daemon/hash_cache.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "support/guarded_files.h"
#include "support/logger.h"

namespace tavel {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::unique_ptr<HashCache> NewHashCache() { return std::make_unique<HashCache>(); }

Result<std::string> hashFile(const std::string& path) {
  // Opened as the upload job opens it: a link is refused, a FIFO does not
  // block. A failure to close a file that was only read changes nothing.
  Result<UniqueFd> file = OpenNoFollow(path);
  if (!file.ok()) return file.error();

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error("sha256 " + path + ": cannot initialise digest");
  }
  unsigned char buf[kChunk];
  for (;;) {
    const ssize_t n = ::read(file->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("read", path, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return Error("sha256 " + path + ": cannot finish digest");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

bool HashCache::Changed(const std::string& path) {
  Result<std::string> digest = hashFile(path);
  if (!digest.ok()) {
    logger().Warn("HashCache: failed to hash file, assuming changed",
                  {{"file", path}, {"error", digest.error()}});
    return true;
  }
  std::lock_guard lock(mu_);
  auto [it, inserted] = hashes_.try_emplace(path, *digest);
  if (inserted) return true;
  const bool same = it->second == *digest;
  it->second = std::move(*digest);
  if (same) {
    logger().Debug("HashCache: content unchanged, skipping",
                   {{"file", path}, {"hash", it->second}});
    return false;
  }
  return true;
}

void HashCache::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  hashes_.erase(path);
}

std::optional<std::string> HashCache::Recorded(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = hashes_.find(path);
  if (it == hashes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavel
