#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tavel {

// Reads the whole file. Errors name the operation and the path
// ("open <path>: ...", "read <path>: is a directory").
Result<std::string> ReadFile(const std::string& path);

// Creates `path` and every missing parent with mode 0755 (less the umask),
// each flushed into its parent so that it survives a power cut; an existing
// directory is fine. Fails with the system's error unchanged, e.g. "mkdir
// /a/file/x: not a directory", "fsync /a: input/output error".
Status EnsureDir(const std::string& path);

// The names in a directory, "." and ".." left out, in the order the
// directory gives them. Errors: "open <dir>: ...", "read <dir>: ...".
//
// This and AbsolutePath stand in for std::filesystem, whose directory
// iterator and path operations bring in the C++ runtime's status calls:
// on 32-bit arm the runtime is built with a 32-bit time_t, and those calls
// fail on any file or directory dated after January 2038.
Result<std::vector<std::string>> DirectoryNames(const std::string& dir);

// The same names handed to `each` one by one as the directory is read,
// without keeping them, with a descriptor of the directory for calls
// relative to it (fstatat); a directory of 100,000 entries costs no more
// memory than one of ten.
Status ForEachDirectoryName(const std::string& dir,
                            const std::function<void(int dirFd, const char* name)>& each);

// `path` made absolute against the working directory, otherwise unchanged
// (not cleaned); "getcwd: ..." when the working directory is gone.
Result<std::string> AbsolutePath(const std::string& path);

// Lexical path cleaning: repeated separators collapse, "." elements go, ".."
// removes the preceding name (dropped right after the root, kept at the
// start of a relative path), no trailing separator, "" becomes ".". Touches
// no file system and resolves no links.
std::string CleanPath(std::string_view path);

// Everything before the last separator, cleaned ("." without a separator,
// "/" directly under the root).
std::string ParentDir(std::string_view path);

// ParentDir of a path that is a clean directory alone, or followed by "/"
// and a name without separators (as a watch reports its entries), as a
// view into `path`: nothing to clean, so nothing to build.
std::string_view ParentDirOfClean(std::string_view path);

// The last element of the path ("alarm.json" for "/srv/in/alarm.json").
std::string BaseName(std::string_view path);

// The extension by which files are told apart, lower-cased (simple Unicode
// case mapping): from the last "." of the last element to the end, dot
// included; "" when that element has no ".". ".json" for "/in/ALARM.JSON".
std::string LowerExtension(std::string_view path);

}  // namespace tavel
