#!/usr/bin/env bash
# Installs every build and test dependency from Debian's archive and builds
# the release preset. Safe to run again: apt-get and cmake are idempotent.
#
# Usage: scripts/setup.sh [--no-build] [--cross]
#   --no-build  install only
#   --cross     also the Raspberry Pi cross builds (presets release-arm64,
#               release-armhf, release-armv6 and their test presets):
#               Debian's cross compilers, the arm64 and armhf -dev packages
#               (adds those dpkg architectures, and armel), qemu-user-static
#               to run the results, and the armel libraries of the ARMv6
#               build with its libcurl (scripts/armv6-sysroot.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

build=1
cross=0
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    --cross) cross=1 ;;
    *)
      echo "usage: scripts/setup.sh [--no-build] [--cross]" >&2
      exit 2
      ;;
  esac
done

packages=(
  build-essential cmake ninja-build pkg-config git
  clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libre2-dev libutf8proc-dev
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libsqlite3-dev
  nlohmann-json3-dev
  curl python3 openssl nginx-light util-linux procps systemd
  # the system tests boot a container under a real systemd (systemd-nspawn)
  systemd-container iproute2
  zsh fish
  # bench/daemon_burst.py's second contestant, the shell pipeline
  inotify-tools jq
  # the health test reads `health --prometheus` with Prometheus's own parser
  python3-prometheus-client
  # the power-cut simulator of ../shared/tools/powercut (tests/e2e/powercut_test.py)
  python3-pyfuse3 fuse3
)

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)

new_architecture=0
if ((cross)); then
  packages+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-arm-linux-gnueabi qemu-user-static
    autoconf automake libtool dpkg-dev tcl)
  for arch in arm64 armhf armel; do
    [[ $arch == armel ]] || packages+=("libc6:$arch" "libcurl4-openssl-dev:$arch" "libssl-dev:$arch"
      "libre2-dev:$arch" "libutf8proc-dev:$arch" "libboost-url1.81-dev:$arch" "libsqlite3-dev:$arch")
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
      new_architecture=1
    fi
  done
  # The arm64 unit tests run under qemu (preset test-arm64).
  packages+=(libgtest-dev:arm64 libgmock-dev:arm64)
fi

# With foreign architectures added, a plain name lists one line per
# installed architecture: it counts when the build machine's own (or the
# architecture-independent) package is installed. Read whole before grep so
# that an early match cannot break dpkg-query's pipe.
native=$(dpkg --print-architecture)
installed() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$1" 2>/dev/null) || return 1
  if [[ $1 == *:* ]]; then
    grep -q '^installed ' <<<"$status"
  else
    grep -qE "^installed ($native|all)\$" <<<"$status"
  fi
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if ((${#missing[@]} || new_architecture)); then
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# armel's libraries are unpacked, not installed (see the script).
((cross)) && scripts/armv6-sysroot.sh >/dev/null

if ((build)); then
  cmake --preset release
  cmake --build --preset release
fi
