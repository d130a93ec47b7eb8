#include "upload/foreground_send.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <tuple>

#include "mapping/incident_record.h"
#include "support/files.h"
#include "support/guarded_files.h"
#include "upload/multipart.h"

namespace tavel {

namespace {

// A rejection's body can be a whole error page; the line shows its start.
constexpr std::size_t kBodyLineLimit = 200;

// Kept together because a multipart content type must name the same boundary that separates the
// parts in `bytes`.
struct RequestBody {
  std::string bytes;
  std::string contentType;
};

// The body exactly as the daemon's senders build it, from the file as it
// is now, with `name` where they use the file's base name.
Result<RequestBody> BuildBody(const ForegroundFile& file, FileKind kind,
                              std::string_view boundary) {
  // The whole file is held in memory. Only the multipart form uses `boundary`, so callers with a
  // JSON file may pass an empty one.
  Result<std::string> bytes = ReadFileNoFollow(file.path);
  if (!bytes.ok()) return bytes.error();
  if (kind == FileKind::kJSON) {
    Result<std::string> body = buildJSONBodyFromBytes(*bytes, file.name);
    if (!body.ok()) return body.error();
    return RequestBody{std::move(*body), "application/json"};
  }
  return RequestBody{
      assembleMultipartBody(boundary, parsePdfFilename(file.name), file.name, *bytes),
      "multipart/form-data; boundary=" + std::string(boundary)};
}

// One attempt: the daemon's sender with the file's own name replaced, and
// the final status kept for the report.
Task<Status> SendAs(const Uploader& uploader, const CancellationContext& ctx, ForegroundFile file,
                    FileKind kind, std::string url, std::string apiKey,
                    std::shared_ptr<long> status) {
  // Runs anew for each attempt, so a file changed during a back-off is sent as it then is, under a
  // new boundary. If it can't be built, the attempt fails before anything is sent.
  Result<RequestBody> body = BuildBody(file, kind, newMultipartBoundary());
  if (!body.ok()) co_return std::move(body).error();
  Result<long> answer = co_await uploader.putForStatus(
      ctx, std::move(url), std::make_shared<const std::string>(std::move(body->bytes)),
      std::move(body->contentType), std::move(apiKey));
  // Leaving here keeps `*status` as it was; it is set only by an answer that putForStatus counts
  // as a success.
  if (!answer.ok()) co_return std::move(answer).error();
  *status = *answer;
  co_return OkStatus();
}

// The first line of an answer's body, cut to a readable length without
// splitting a UTF-8 sequence.
std::string FirstLine(std::string_view body) {
  // Without a line break find_first_of gives npos and the whole body is taken; a body that starts
  // with one gives an empty line.
  std::string_view line = body.substr(0, body.find_first_of("\r\n"));
  if (line.size() > kBodyLineLimit) {
    // line[end] is the first byte to be dropped. While it is a continuation byte the cut moves
    // back, so a two-byte character at 199 and 200 goes as a whole and 199 bytes remain.
    std::size_t end = kBodyLineLimit;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    return std::string(line.substr(0, end)) + "...";
  }
  return std::string(line);
}

// Whole seconds are shown as such: 2000 becomes "2 s", 1500 stays "1500 ms".
std::string Duration(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

}  // namespace

std::string_view endpointPath(FileKind kind) {
  return kind == FileKind::kJSON ? "/api/incident/generic" : "/api/incident/pdf";
}

// Tells whether a file can be sent, and as what, before any request is made. The extension is
// taken from `name`, not `path`, and its case does not matter.
Result<FileKind> checkSendable(const ForegroundFile& file) {
  Result<struct stat> st = StatNoFollow(file.path);
  if (!st.ok()) return st.error();
  if (S_ISDIR(st->st_mode)) return Error("is a directory");
  if (!S_ISREG(st->st_mode)) return Error("not a regular file");
  const std::string ext = LowerExtension(file.name);
  if (ext != ".json" && ext != ".pdf") return Error("not a .json or .pdf file");
  // Opened only to find out now whether it can be read; the descriptor is not used further.
  if (Result<UniqueFd> fd = OpenNoFollow(file.path); !fd.ok()) return fd.error();
  return ext == ".json" ? FileKind::kJSON : FileKind::kPDF;
}

Task<SendReport> sendInForeground(const Uploader& uploader, const CancellationContext& ctx,
                                  ForegroundFile file, FileKind kind, std::string apiUrl,
                                  std::string apiKey, BackoffNotice onBackoff) {
  using Kind = UploadOutcome::Kind;
  auto status = std::make_shared<long>(0);
  Sender send = [&uploader, file, kind, status](const CancellationContext& c, const std::string&,
                                                const std::string& url, const std::string& key) {
    return SendAs(uploader, c, file, kind, url, key, status);
  };
  const std::string path = file.path;
  // A named object, not a temporary in the co_await below: g++ 12 destroys
  // an aggregate temporary made inside a co_await expression twice, and a
  // callback that holds its captures on the heap (a terminal's back-off
  // line) was freed twice when this coroutine ended.
  UploadJobOptions options{.quarantine = false, .onBackoff = std::move(onBackoff)};
  UploadOutcome outcome =
      co_await uploader.runUploadJob(ctx, path, apiUrl + std::string(endpointPath(kind)),
                                     std::move(apiKey), std::move(send), std::move(options));
  switch (outcome.kind) {
    case Kind::kUploaded:
      co_return SendReport{SendReport::Kind::kSent, *status, {}};
    case Kind::kSkippedEmpty:
      co_return SendReport{SendReport::Kind::kSkippedEmpty, 0, {}};
    case Kind::kRejected: {
      std::string why = "the server answered HTTP " + std::to_string(outcome.httpStatus);
      if (const std::string line = FirstLine(outcome.body); !line.empty()) why += ": " + line;
      co_return SendReport{SendReport::Kind::kFailed, static_cast<long>(outcome.httpStatus), why};
    }
    case Kind::kExhausted:
      co_return SendReport{SendReport::Kind::kFailed, 0,
                           "no answer after " + std::to_string(kUploadAttempts) +
                               " attempts: " + outcome.error->text(),
                           true};
    case Kind::kUnchanged:  // only the daemon's sender finds that
    case Kind::kCancelled:
      break;
  }
  co_return SendReport{SendReport::Kind::kNotSent, 0, "interrupted"};
}

std::string reportLine(std::string_view label, const SendReport& report) {
  std::string line(label);
  switch (report.kind) {
    case SendReport::Kind::kSent:
      return line + ": sent (HTTP " + std::to_string(report.httpStatus) + ")";
    case SendReport::Kind::kSkippedEmpty:
      return line + ": skipped: empty file";
    case SendReport::Kind::kFailed:
      return line + ": failed: " + report.why;
    case SendReport::Kind::kNotSent:
      break;
  }
  return line + ": not sent: " + report.why;
}

std::string backoffLine(std::string_view label, int attempt, std::chrono::milliseconds wait,
                        const Error& error) {
  std::string line(label);
  line += ": attempt " + std::to_string(attempt) + " of " + std::to_string(kUploadAttempts) +
          " failed (" + error.text() + "); waiting " + Duration(wait);
  // The wait also follows the last attempt, so the wording depends on whether another one is to
  // come.
  line += attempt < kUploadAttempts ? " before the next attempt" : " before giving up";
  return line;
}

Status checkBuildable(const ForegroundFile& file, FileKind kind) {
  // An empty file passes because the upload skips it, and it must be caught before BuildBody tries
  // to read it as JSON. If the size can't be found out, BuildBody goes on to report why the file
  // can't be read.
  if (const Result<bool> empty = isEmptyFile(file.path); empty.ok() && *empty) return OkStatus();
  // The body is thrown away, so the empty boundary does no harm.
  Result<RequestBody> body = BuildBody(file, kind, "");
  if (!body.ok()) return std::move(body).error();
  return OkStatus();
}

Result<std::string> describeRequest(const ForegroundFile& file, FileKind kind,
                                    const std::string& apiUrl) {
  // Here an empty file is an error, unlike in checkBuildable: there is no request to show.
  const Result<bool> empty = isEmptyFile(file.path);
  if (!empty.ok()) return empty.error();
  if (*empty) return Error("empty file: it would be skipped");
  // Needed for the size in the multipart branch; for JSON, BuildBody reads the file itself.
  Result<std::string> bytes = ReadFileNoFollow(file.path);
  if (!bytes.ok()) return bytes.error();

  std::string body, contentType;
  std::size_t length = 0;
  if (kind == FileKind::kJSON) {
    Result<RequestBody> built = BuildBody(file, kind, "");
    if (!built.ok()) return built.error();
    body = std::move(built->bytes);
    contentType = std::move(built->contentType);
    length = body.size();
  } else {
    // The file's bytes would make the text unreadable; the framing around
    // them is what a person wants to see.
    const std::string boundary = newMultipartBoundary();
    // Takes the place of the file's bytes between the real part headers.
    const std::string note = "(" + std::to_string(bytes->size()) + " bytes of " + file.name + ")";
    body = assembleMultipartBody(boundary, parsePdfFilename(file.name), file.name, note);
    contentType = "multipart/form-data; boundary=" + boundary;
    // The length the real request would have: the note's size is swapped for the file's. With 300
    // bytes of framing, a 5000 byte a.pdf and its 21 byte note, 321 - 21 + 5000 gives 5300.
    length = body.size() - note.size() + bytes->size();
  }
  const std::string url = apiUrl.empty() ? "<api_url not configured>" : apiUrl;
  std::string out = "PUT " + url + std::string(endpointPath(kind)) + "\n";
  out += "Content-Type: " + contentType + "\n";
  // The function is not given the API key, so the output can only hold the mask.
  out += "Authorization: Bearer " + std::string(kMaskedKey) + "\n";
  out += "Content-Length: " + std::to_string(length) + "\n\n";
  out += body;
  // Added for display after the length was taken, so Content-Length does not count it.
  if (!body.ends_with('\n')) out += '\n';
  return out;
}

namespace {

// Whether an entry of the quarantine directory is a copy to send: not a
// hidden one, and not a companion, which is read with its copy.
bool isListedCopy(std::string_view name) {
  return !name.starts_with('.') && !name.ends_with(kOriginalNameSuffix);
}

}  // namespace

Result<QuarantineCount> countQuarantine(const std::string& dir) {
  QuarantineCount count;
  Status read = ForEachDirectoryName(dir, [&count](int dirFd, const char* name) {
    if (!isListedCopy(name)) return;
    struct stat st {};
    // Gone since the listing (a resend took it): not a copy any more.
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (count.copies++ == 0 || std::tie(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) <
                                   std::tie(count.oldest.tv_sec, count.oldest.tv_nsec)) {
      count.oldest = st.st_mtim;
    }
  });
  if (!read.ok()) return std::move(read).error();
  return count;
}

Result<std::vector<QuarantinedCopy>> listQuarantine(const std::string& dir) {
  Result<std::vector<std::string>> names = DirectoryNames(dir);
  if (!names.ok()) return names.error();
  struct Entry {
    struct timespec mtime;
    std::string name;
  };
  std::vector<Entry> entries;
  for (std::string& name : *names) {
    if (!isListedCopy(name)) continue;
    struct stat st {};
    // Gone since the listing (another run took it): nothing to send.
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    entries.push_back({st.st_mtim, std::move(name)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec, a.name) <
           std::tie(b.mtime.tv_sec, b.mtime.tv_nsec, b.name);
  });
  std::vector<QuarantinedCopy> copies;
  for (Entry& e : entries) {
    std::optional<std::string> original = quarantinedName(dir, e.name);
    const bool recovered = original.has_value();
    copies.push_back({{CleanPath(dir + "/" + e.name), recovered ? *original : e.name}, recovered});
  }
  return copies;
}

}  // namespace tavel
