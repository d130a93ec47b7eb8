#!/usr/bin/env bash
# The Raspberry Pi builds under emulation: cross-builds the arm64 executable
# with its unit tests (preset test-arm64) and the armhf executable (preset
# release-armhf), runs `version` of both under qemu-user, then the arm64
# mapping and configuration tests and the release linkage check (ctest
# preset test-arm64, also under qemu).
#
# Needs `scripts/setup.sh --cross`. Changes nothing on the machine: qemu is
# invoked by name, no binfmt registration. It runs the programs with the
# multiarch C library of libc6:arm64/armhf (-L /, see
# cmake/debian-cross.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."

# run_version QEMU CPU EXECUTABLE EXPECTED: `version` under emulation of the
# oldest Pi processor the build supports must name the expected
# architecture.
run_version() {
  local output
  output=$("$1" -cpu "$2" -L / "$3" version)
  echo "$output"
  if ! grep -qxF "Architecture: $4" <<<"$output"; then
    echo "cross-test: $3 does not report Architecture: $4" >&2
    exit 1
  fi
}

cmake --preset test-arm64 >/dev/null
cmake --build --preset test-arm64
cmake --preset release-armhf >/dev/null
cmake --build --preset release-armhf

run_version qemu-aarch64-static cortex-a53 build-test-arm64/tavel-connect linux/arm64
run_version qemu-arm-static cortex-a7 build-armhf/tavel-connect linux/arm

ctest --preset test-arm64
