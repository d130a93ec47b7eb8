#!/usr/bin/env bash
# Installs every build and test dependency from Debian's archive and builds
# the release preset. Safe to run again: apt-get and cmake are idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  clang clang-format libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev libre2-dev libutf8proc-dev
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev
  curl python3 openssl nginx-light util-linux procps
  zsh fish
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [[ "${1:-}" != "--no-build" ]]; then
  cmake --preset release
  cmake --build --preset release
fi
