#pragma once

#include <string_view>

namespace tavel {

// The release version baked in at build time ("v1.3.0", or git describe's
// text for a development build).
extern const std::string_view Version;

// The operating system and processor the executable is built for, named as
// release downloads name them ("linux", "amd64").
extern const std::string_view TargetOS;
extern const std::string_view TargetArch;

}  // namespace tavel
