#include "support/build_info.h"

#ifndef TAVEL_VERSION
#error "TAVEL_VERSION must be defined by the build"
#endif
#ifndef __linux__
#error "tavel-connect runs on Linux only"
#endif

namespace tavel {

constexpr std::string_view Version = TAVEL_VERSION;

constexpr std::string_view TargetOS = "linux";

constexpr std::string_view TargetArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__arm__) && __ARM_ARCH >= 7
    "arm";
#elif defined(__arm__)
    // ARMv5TE code (Debian armel), for the ARMv6 Pi 1 and Zero, which the
    // "arm" file (ARMv7) does not run on: `update` fetches this name.
    "armv6";
#elif defined(__i386__)
    "386";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#else
#error "unknown target processor: add its release name here"
#endif

}  // namespace tavel
