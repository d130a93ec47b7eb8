#pragma once

#include <string>
#include <string_view>

#include "support/result.h"
#include "upload/transport.h"

namespace tavel {

// A complete multipart/form-data request body and its content type
// ("multipart/form-data; boundary=<boundary>").
struct MultipartBody {
  std::string body;
  std::string contentType;
};

// The PDF upload body: the field "incidentId" (parsePdfFilename of the path)
// and the part "file" holding the file's bytes, framed by a fresh random
// boundary. The file is read whole (never through a symbolic link) and
// closed before this returns; its open or read error is returned unchanged.
Result<MultipartBody> buildMultipartBody(const std::string& filePath);

// The incident identifier a PDF's name carries: the base name without its
// last extension, cut before the last "_", with every "-" made a blank
// ("/data/pdf/E-2024-17_Alarm.pdf" gives "E 2024 17").
std::string parsePdfFilename(std::string_view filePath);

// 60 lower-case hex digits from 30 bytes of the system's cryptographic
// random source.
std::string newMultipartBoundary();

// Escaping for quoted name and filename parameters: \ and " get a
// backslash, CR and LF become %0D and %0A, other bytes stay.
std::string escapeQuotedParameter(std::string_view text);

// The framing of the two parts around `id` and `fileBytes`, with the given
// boundary; buildMultipartBody is this with a fresh boundary.
std::string assembleMultipartBody(std::string_view boundary, std::string_view id,
                                  std::string_view fileName, std::string_view fileBytes);

// The same framing in its two pieces: what comes before the file's bytes
// and what comes after them.
struct MultipartFraming {
  std::string head;
  std::string tail;
};
MultipartFraming multipartFraming(std::string_view boundary, std::string_view id,
                                  std::string_view fileName);

// The PDF upload body of the file at `filePath` sent as though it were
// named `name` (parsePdfFilename of it gives the incident identifier), with
// `boundary`: the same bytes as buildMultipartBody, the file's read while
// they are sent (FileBody). The file is opened here, never through a
// symbolic link, and kept open while the body travels, so that every byte
// comes from the file that was opened. A file larger than any print-out can
// be (kMaxPrintOut) is refused with a FileTooLarge error; one that is not a
// regular file is read whole here instead. Errors as buildMultipartBody's.
struct StreamedMultipart {
  RequestBody body;
  std::string contentType;
};
Result<StreamedMultipart> openMultipartBody(const std::string& filePath, const std::string& name,
                                            std::string_view boundary);

}  // namespace tavel
