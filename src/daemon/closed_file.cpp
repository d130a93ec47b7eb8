#include "daemon/closed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "daemon/file_stamp.h"
#include "support/guarded_files.h"
#include "support/json/reader.h"
#include "upload/json_body.h"

namespace tavel {

namespace {

constexpr std::string_view kPdfMarker = "%%EOF";
constexpr std::size_t kPdfTail = 1024;

// Reads up to `want` bytes at `offset` with one read: a read of a regular
// file comes back short only at its end.
Result<std::size_t> readAt(int fd, char* into, std::size_t want, off_t offset,
                           const std::string& path) {
  ssize_t n;
  do {
    n = ::pread(fd, into, want, offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return PosixError("read", path, errno);
  return static_cast<std::size_t>(n);
}

// Whether a process has the file open for writing, asked of the kernel by
// taking a read lease. The lease is let go at once: by `file`'s end when
// nothing more is to be read from it (one system call less), else by
// F_UNLCK.
Wholeness writersOf(UniqueFd& file, bool readOn, const std::string& path, Error& why) {
  if (::fcntl(file.get(), F_SETLEASE, F_RDLCK) != 0) {
    if (errno == EAGAIN) return Wholeness::kOpenForWriting;
    why = PosixError("fcntl F_SETLEASE", path, errno);
    return Wholeness::kCannotTell;
  }
  if (readOn) {
    ::fcntl(file.get(), F_SETLEASE, F_UNLCK);
  } else {
    file.Close();
  }
  return Wholeness::kWhole;
}

}  // namespace

bool endsWithPdfMarker(std::string_view tail) {
  const std::size_t at = tail.rfind(kPdfMarker);
  if (at == std::string_view::npos) return false;
  const std::string_view after = tail.substr(at + kPdfMarker.size());
  return after.find_first_not_of("\r\n \t") == std::string_view::npos;
}

ClosedFileLook lookAtClosedFile(const std::string& path, bool pdf, std::size_t keepUpTo) {
  NoFollowOpener opener;
  return lookAtClosedFile(path, pdf, keepUpTo, opener);
}

ClosedFileLook lookAtClosedFile(const std::string& path, bool pdf, std::size_t keepUpTo,
                                NoFollowOpener& opener) {
  static std::once_flag leaseBreaksIgnored;
  std::call_once(leaseBreaksIgnored, [] { std::signal(SIGIO, SIG_IGN); });
  ClosedFileLook look;
  Result<UniqueFd> file = opener.Open(path);
  if (!file.ok()) return look;
  const int fd = file->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return look;
  const auto size = static_cast<std::size_t>(st.st_size);
  const FileStamp stamp = StampFrom(st);
  std::string content;
  if (pdf) {
    content.resize(std::min(size, kPdfTail));
    Result<std::size_t> got = readAt(fd, content.data(), content.size(),
                                     st.st_size - static_cast<off_t>(content.size()), path);
    if (!got.ok() || *got != content.size() || !endsWithPdfMarker(content)) return look;
  } else {
    if (size > kWholeDocumentUpTo) return look;
    // One byte more than the size: a file that grew meanwhile is still
    // being written.
    content.resize(size + 1);
    Result<std::size_t> got = readAt(fd, content.data(), content.size(), 0, path);
    if (!got.ok() || *got != size) return look;
    content.resize(size);
    // An alarm's body is built here, by the one parse that also tells the
    // document complete; only a document it cannot map (not an object, or
    // not complete) is checked by itself.
    if (size <= keepUpTo) {
      if (Result<std::string> body = jsonRequestBody(content, path); body.ok()) {
        look.body = std::move(*body);
      }
    }
    if (!look.body && !json::Validate(content).ok()) return look;
  }
  look.verdict = writersOf(*file, /*readOn=*/pdf, path, look.why);
  if (look.verdict != Wholeness::kWhole) return look;
  look.read = pdf ? snapshotOfStream(fd, stamp, path)
                  : snapshotOfContent(std::move(content), stamp, keepUpTo, path);
  if (!look.read.ok()) look.verdict = Wholeness::kNotWhole;
  // The body goes only with the content it was built from.
  if (!look.read.ok() || !look.read->content) look.body.reset();
  return look;
}

}  // namespace tavel
