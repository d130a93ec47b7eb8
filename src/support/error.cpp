/*
 * Builds error values whose text is complete from the start, while the cause stays reachable
 * through a shared pointer. PosixError joins operation, path and ErrnoText and stores the number
 * through FromErrno; sys_errno later finds it by walking from the outermost error inwards.
 */
#include "support/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tavel {

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  // The text already holds its own copy of the cause's text, so the cause can be moved from here.
  return WithCause(std::move(text), std::move(cause));
}

Error Error::WithCause(std::string text, Error cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::FromErrno(std::string text, int errnum) {
  Error e(std::move(text));
  e.errno_ = errnum;
  return e;
}

int Error::sys_errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Zero means that this link carries no number, so wrapping an ENOENT error in plain context
    // still yields ENOENT.
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool Error::IsNotFound() const { return sys_errno() == ENOENT; }

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PosixError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error::FromErrno(std::move(text), errnum);
}

}  // namespace tavel
