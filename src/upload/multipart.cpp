#include "upload/multipart.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "support/files.h"
#include "support/guarded_files.h"
#include "upload/size_limits.h"

namespace tavel {

namespace {

constexpr std::string_view kCrlf = "\r\n";

std::string_view StripExtension(std::string_view base) {
  const std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? base : base.substr(0, dot);
}

}  // namespace

std::string parsePdfFilename(std::string_view filePath) {
  const std::string base = BaseName(filePath);
  std::string_view stem = StripExtension(base);
  if (const std::size_t underscore = stem.rfind('_'); underscore != std::string_view::npos) {
    stem = stem.substr(0, underscore);
  }
  std::string id(stem);
  for (char& c : id) {
    if (c == '-') c = ' ';
  }
  return id;
}

std::string newMultipartBoundary() {
  unsigned char bytes[30];
  // Without a working random source a boundary could repeat inside a body;
  // no upload is worth that, and RAND_bytes only fails on a broken system.
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string escapeQuotedParameter(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\r':
        out.append("%0D");
        break;
      case '\n':
        out.append("%0A");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Written by hand: the server expects these exact bytes (part order, header
// order, escaping), which no multipart writer at hand lets us pin down.
MultipartFraming multipartFraming(std::string_view boundary, std::string_view id,
                                  std::string_view fileName) {
  MultipartFraming out;
  std::string& head = out.head;
  head.reserve(id.size() + fileName.size() + 2 * boundary.size() + 200);
  head.append("--").append(boundary).append(kCrlf);
  head.append("Content-Disposition: form-data; name=\"incidentId\"").append(kCrlf);
  head.append(kCrlf);
  head.append(id);
  head.append(kCrlf).append("--").append(boundary).append(kCrlf);
  head.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
      .append(escapeQuotedParameter(fileName))
      .append("\"")
      .append(kCrlf);
  head.append("Content-Type: application/octet-stream").append(kCrlf);
  head.append(kCrlf);
  out.tail.append(kCrlf).append("--").append(boundary).append("--").append(kCrlf);
  return out;
}

std::string assembleMultipartBody(std::string_view boundary, std::string_view id,
                                  std::string_view fileName, std::string_view fileBytes) {
  MultipartFraming framing = multipartFraming(boundary, id, fileName);
  std::string out;
  out.reserve(framing.head.size() + fileBytes.size() + framing.tail.size());
  out.append(framing.head).append(fileBytes).append(framing.tail);
  return out;
}

Result<StreamedMultipart> openMultipartBody(const std::string& filePath, const std::string& name,
                                            std::string_view boundary) {
  Result<UniqueFd> file = OpenNoFollow(filePath);
  if (!file.ok()) return file.error();
  StreamedMultipart out;
  out.contentType = "multipart/form-data; boundary=" + std::string(boundary);
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return PosixError("stat", filePath, errno);
  if (!S_ISREG(st.st_mode)) {
    // No length to announce ahead (a FIFO): read whole, as before.
    Result<std::string> bytes = ReadOpenFile(file->get(), filePath);
    if (!bytes.ok()) return bytes.error();
    out.body.bytes = std::make_shared<const std::string>(
        assembleMultipartBody(boundary, parsePdfFilename(name), BaseName(name), *bytes));
    return out;
  }
  if (std::optional<Error> tooLarge = TooLargeToSend(filePath, st.st_size)) return *tooLarge;
  MultipartFraming framing = multipartFraming(boundary, parsePdfFilename(name), BaseName(name));
  auto body = std::make_shared<FileBody>();
  body->head = std::move(framing.head);
  body->file = std::move(file).value();
  body->length = st.st_size;
  body->tail = std::move(framing.tail);
  body->path = filePath;
  out.body.file = std::move(body);
  return out;
}

Result<MultipartBody> buildMultipartBody(const std::string& filePath) {
  // Read first: the file is then closed before anything travels.
  Result<std::string> bytes = ReadFileNoFollow(filePath);
  if (!bytes.ok()) return bytes.error();
  const std::string boundary = newMultipartBoundary();
  MultipartBody out;
  out.body =
      assembleMultipartBody(boundary, parsePdfFilename(filePath), BaseName(filePath), *bytes);
  out.contentType = "multipart/form-data; boundary=" + boundary;
  return out;
}

}  // namespace tavel
