#!/usr/bin/env bash
# The Raspberry Pi builds under emulation, each as the oldest processor it
# supports: the arm64 executable with its unit tests (preset test-arm64,
# Cortex-A53), the armhf executable (release-armhf, Cortex-A7) and the
# fully static ARMv6 executable with all unit tests (test-armv6, ARM1176 of
# the Pi 1 and Zero). Then:
#   - `version` of each,
#   - the arm64 mapping and configuration tests and the ARMv6 unit tests,
#     with the release linkage check of every build (ctest under qemu),
#   - the ARMv6 runtime tests once more with the monotonic clock moved past
#     what a 32-bit time_t holds (a time namespace),
#   - for each of the three executables, run through qemu, the end-to-end
#     tests of the daemon delivering a JSON alarm and a PDF to a receiver on
#     loopback, of the release file that `update` asks for, and of the API
#     reached by /etc/hosts names, localhost and HTTPS with a test CA
#     (tests/e2e/reach_test.py).
#
# Needs `scripts/setup.sh --cross` and root (the end-to-end tests mount in
# a namespace of their own). Changes nothing on the machine: qemu is invoked
# by name, no binfmt registration. The dynamically linked builds run with
# the multiarch C library of libc6:arm64/armhf (-L /, see
# cmake/debian-cross.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# run_version QEMU CPU EXECUTABLE EXPECTED: `version` under emulation must
# name the expected architecture.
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
cmake --preset test-armv6 >/dev/null
cmake --build --preset test-armv6

run_version qemu-aarch64-static cortex-a53 build-test-arm64/tavel-connect linux/arm64
run_version qemu-arm-static cortex-a7 build-armhf/tavel-connect linux/arm
run_version qemu-arm-static arm1176 build-test-armv6/tavel-connect linux/armv6

ctest --preset test-arm64
# Under qemu-user, three unit tests cannot pass and are left out by the
# preset: qemu runs the child of posix_spawn without the memory it shares
# with its parent on a Pi, so a program that cannot be executed shows as
# "exit status 127" instead of "not found" (ProcessTest and
# ServiceCommandsTest), and the TLS test starts itself again through
# unshare, which cannot run an arm program here (reach_test below covers
# TLS end to end).
ctest --preset test-armv6

# 2,200,000,000 s is past 2^31: a 32-bit clock_gettime fails there.
unshare --time --monotonic 2200000000 --boottime 2200000000 --fork \
  qemu-arm-static -cpu arm1176 build-test-armv6/tests/runtime_tests

e2e=(daemon_test.UploadTest.test_burst_gives_one_upload_a_quiet_period_after_its_last_write
  daemon_test.UploadTest.test_pdf_goes_to_its_own_endpoint_as_multipart
  operator_test.UpdateTest.test_failed_download_leaves_nothing_behind reach_test)
for target in "build-test-arm64/tavel-connect qemu-aarch64-static -cpu cortex-a53 -L /" \
  "build-armhf/tavel-connect qemu-arm-static -cpu cortex-a7 -L /" \
  "build-test-armv6/tavel-connect qemu-arm-static -cpu arm1176"; do
  read -r executable emulator <<<"$target"
  echo "== $executable under $emulator: delivery, update's file name, host names and HTTPS"
  (cd tests/e2e && TAVEL_BIN=$repo/$executable TAVEL_EMULATOR=$emulator python3 -m unittest "${e2e[@]}")
done
