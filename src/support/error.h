#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tavel {

// Machine-readable payload an error may carry (an HTTP status, ...), found
// anywhere in the cause chain with Error::Find<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// An error value: a text composed "context: cause" plus the cause itself,
// kept inspectable. Cheap to copy (the chain is shared and immutable).
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::shared_ptr<const ErrorDetail> detail)
      : text_(std::move(text)), detail_(std::move(detail)) {}

  // "context: <cause text>", with `cause` reachable through cause().
  static Error Wrap(std::string_view context, Error cause);
  // A new text that keeps `cause` reachable but does not repeat its text
  // (for messages that place the cause somewhere other than at the end).
  static Error WithCause(std::string text, Error cause);
  // An error from the operating system; see PosixError().
  static Error FromErrno(std::string text, int errnum);

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorDetail* detail() const { return detail_.get(); }

  // The errno of the first system error in the chain, 0 when there is none.
  int sys_errno() const;
  // True when the chain holds a "does not exist" system error (ENOENT).
  bool IsNotFound() const;

  // The first detail of type T in the chain (this error first), or nullptr.
  template <typename T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->detail())) return d;
    }
    return nullptr;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
  int errno_ = 0;
};

// The system's description of errnum in lower case, as the program prints
// it: "no such file or directory", "permission denied", "is a directory".
std::string ErrnoText(int errnum);

// The one place where errno becomes an error value:
// "<op> <path>: <ErrnoText(errnum)>", e.g. "open /etc/x: no such file or directory".
Error PosixError(std::string_view op, std::string_view path, int errnum);

}  // namespace tavel
