#!/usr/bin/env bash
# The Raspberry Pi builds under emulation: cross-builds the arm64 executable
# with its unit tests (preset test-arm64) and the armhf executable (preset
# release-armhf), runs `version` of both under qemu-user, then the arm64
# mapping and configuration tests and the release linkage check (ctest
# preset test-arm64, also under qemu).
#
# Needs `scripts/setup.sh --cross`. Changes nothing on the machine: qemu is
# invoked by name with the cross C library as its root (-L), no binfmt
# registration.
set -euo pipefail
cd "$(dirname "$0")/.."

# run_version QEMU CPU TRIPLET EXECUTABLE EXPECTED: `version` under
# emulation of the oldest Pi processor the build supports must name the
# expected architecture.
run_version() {
  local output
  output=$("$1" -cpu "$2" -L "/usr/$3" "$4" version)
  echo "$output"
  if ! grep -qxF "Architecture: $5" <<<"$output"; then
    echo "cross-test: $4 does not report Architecture: $5" >&2
    exit 1
  fi
}

cmake --preset test-arm64 >/dev/null
cmake --build --preset test-arm64
cmake --preset release-armhf >/dev/null
cmake --build --preset release-armhf

run_version qemu-aarch64-static cortex-a53 aarch64-linux-gnu build-test-arm64/tavel-connect linux/arm64
run_version qemu-arm-static cortex-a7 arm-linux-gnueabihf build-armhf/tavel-connect linux/arm

ctest --preset test-arm64
