#!/usr/bin/env bash
# The whole test suite on a fresh machine: install dependencies, build the
# sanitizer (ASan+UBSan) preset, run every test, then the threaded tests under
# ThreadSanitizer, then the end-to-end tests and the system tests (under a
# real systemd, in a container) against the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --no-build

# A co_await expression that g++ 12 may compile wrongly (src/upload/job_runner.h).
scripts/check-co-await.py --self-test
scripts/check-co-await.py

cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug

cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan

cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release

# The plain build a user makes without the presets: warnings are not errors
# there, so it must succeed; and it must stay free of warnings, so that none
# creeps in unseen.
cmake -S . -B build-plain -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVEL_TESTS=OFF -DTAVEL_BENCH=OFF >/dev/null
cmake --build build-plain --target tavel-connect 2>&1 | tee build-plain/build.log
if grep -q "warning:" build-plain/build.log; then
  echo "the plain release build has compiler warnings (see above)" >&2
  exit 1
fi

# The Raspberry Pi builds under qemu-user, where `scripts/setup.sh --cross`
# has installed the cross compilers.
if command -v aarch64-linux-gnu-g++ >/dev/null && command -v arm-linux-gnueabihf-g++ >/dev/null &&
  command -v arm-linux-gnueabi-g++ >/dev/null; then
  scripts/cross-test.sh
fi
