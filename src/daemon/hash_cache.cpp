#include "daemon/hash_cache.h"

#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

std::string Hex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

// Looked up once: named anew for every file, the algorithm is fetched from
// OpenSSL's providers (under their lock, with allocations) each time.
const EVP_MD* sha256() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

// The digest of `first` followed by the rest of the file, streamed in
// chunks.
Result<std::string> digestOf(int fd, std::string_view first, const std::string& path,
                             const std::function<bool()>* stopped = nullptr) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) != 1) {
    return Error("sha256 " + path + ": cannot initialise digest");
  }
  EVP_DigestUpdate(ctx.get(), first.data(), first.size());
  unsigned char buf[kChunk];
  // fd < 0: `first` was all there is.
  while (fd >= 0) {
    if (stopped != nullptr && (*stopped)()) return Error("sha256 " + path + ": stopped");
    const ssize_t n = ::read(fd, buf, sizeof buf);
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
  return Hex(digest, len);
}

}  // namespace

Result<std::string> hashFile(const std::string& path) {
  Result<FileSnapshot> read = snapshotFile(path, 0);
  if (!read.ok()) return read.error();
  return std::move(read->digest);
}

Result<std::string> hashFileUnless(const std::string& path, const std::function<bool()>& stopped) {
  Result<UniqueFd> file = OpenNoFollow(path);
  if (!file.ok()) return file.error();
  return digestOf(file->get(), {}, path, &stopped);
}

Result<FileSnapshot> snapshotFile(const std::string& path, std::size_t keepUpTo) {
  // Opened as the upload job opens it: a link is refused, a FIFO does not
  // block. A failure to close a file that was only read changes nothing.
  Result<UniqueFd> file = OpenNoFollow(path);
  if (!file.ok()) return file.error();
  struct stat st {};
  const bool known = ::fstat(file->get(), &st) == 0;
  const FileStamp stamp = known ? StampFrom(st) : FileStamp{};
  // Never read: a device may never end, and what a FIFO holds belongs to
  // whoever reads it. A FIFO that holds nothing is 0 bytes, and so empty;
  // one that holds what a writer put there is no file to send.
  if (known && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    return NotAFileError("open", path, FileTypeOf(st.st_mode));
  }
  if (known && S_ISFIFO(st.st_mode)) {
    int waiting = 0;
    if (::ioctl(file->get(), FIONREAD, &waiting) != 0 || waiting > 0) {
      return NotAFileError("open", path, "FIFO holding data");
    }
    Result<std::string> digest = digestOf(-1, {}, path);
    if (!digest.ok()) return digest.error();
    return FileSnapshot{std::move(*digest),
                        keepUpTo > 0 ? std::optional<std::string>("") : std::nullopt, stamp};
  }
  if (keepUpTo == 0 || !known || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > std::min(keepUpTo, kChunk)) {
    Result<std::string> digest = digestOf(file->get(), {}, path);
    if (!digest.ok()) return digest.error();
    return FileSnapshot{std::move(*digest), std::nullopt, stamp};
  }
  // One byte more than the size: a short read of a regular file is its
  // end, so a read that comes back short holds the whole content, and a
  // full one means the file grew meanwhile and the rest is streamed.
  std::string content(static_cast<std::size_t>(st.st_size) + 1, '\0');
  ssize_t n;
  do {
    n = ::read(file->get(), content.data(), content.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return PosixError("read", path, errno);
  if (static_cast<std::size_t>(n) == content.size()) {
    Result<std::string> digest = digestOf(file->get(), content, path);
    if (!digest.ok()) return digest.error();
    return FileSnapshot{std::move(*digest), std::nullopt, stamp};
  }
  content.resize(static_cast<std::size_t>(n));
  Result<std::string> digest = digestOf(-1, content, path);
  if (!digest.ok()) return digest.error();
  return FileSnapshot{std::move(*digest), std::move(content), stamp};
}

Result<FileSnapshot> snapshotOfContent(std::string content, const FileStamp& stamp,
                                       std::size_t keepUpTo, const std::string& path) {
  Result<std::string> digest = digestOf(-1, content, path);
  if (!digest.ok()) return digest.error();
  if (content.size() > std::min(keepUpTo, kChunk)) {
    return FileSnapshot{std::move(*digest), std::nullopt, stamp};
  }
  return FileSnapshot{std::move(*digest), std::move(content), stamp};
}

Result<FileSnapshot> snapshotOfStream(int fd, const FileStamp& stamp, const std::string& path) {
  Result<std::string> digest = digestOf(fd, {}, path);
  if (!digest.ok()) return digest.error();
  return FileSnapshot{std::move(*digest), std::nullopt, stamp};
}

bool HashCache::Changed(const std::string& path) { return Changed(path, snapshotFile(path, 0)); }

bool HashCache::Changed(const std::string& path, const Result<FileSnapshot>& read) {
  if (!read.ok()) {
    logger().Warn("HashCache: failed to hash file, assuming changed",
                  {{"file", path}, {"error", read.error()}});
    return true;
  }
  const std::string& digest = read->digest;
  std::lock_guard lock(mu_);
  auto [it, inserted] = hashes_.try_emplace(path, digest);
  if (inserted) return true;
  const bool same = it->second == digest;
  it->second = digest;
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

bool HashCache::RecordedOrNone(const std::string& path, std::string_view digest) {
  std::lock_guard lock(mu_);
  auto it = hashes_.find(path);
  return it == hashes_.end() || it->second == digest;
}

}  // namespace tavel
