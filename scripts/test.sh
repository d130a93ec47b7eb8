#!/usr/bin/env bash
# The whole test suite on a fresh machine: install dependencies, build the
# sanitizer (ASan+UBSan) preset, run every test, then the threaded tests under
# ThreadSanitizer, then the end-to-end tests against the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --no-build

cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug

cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan

cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release

# The Raspberry Pi builds under qemu-user, where `scripts/setup.sh --cross`
# has installed the cross compilers.
if command -v aarch64-linux-gnu-g++ >/dev/null && command -v arm-linux-gnueabihf-g++ >/dev/null; then
  scripts/cross-test.sh
fi
