#!/usr/bin/env bash
# Builds the four release executables (amd64, and for the Raspberry Pi
# arm64, 32-bit arm (ARMv7) and armv6 for the Pi 1 and Zero), signs them and
# lays them out as the package registry serves them to `update`:
#
#   OUT/VERSION/tavel-connect-PROCESSOR         the executable (stripped)
#   OUT/VERSION/tavel-connect-PROCESSOR.sha256  its SHA-256 digest (sha256sum -c)
#   OUT/VERSION/tavel-connect-PROCESSOR.sig     its Ed25519 signature
#   OUT/latest/...                              the same files again
#
# then checks what it wrote: the digests, the signatures, that each program
# carries the public key that verifies them, the linkage check
# (tests/release/linkage_test.py) and `version` of each (arm ones under
# qemu-user). Installs what it needs first (scripts/setup.sh --cross).
#
# Usage: scripts/release.sh --key KEY [--version VERSION] [--host HOST] [--out OUT] [--no-setup]
#   KEY      the Ed25519 signing key (PEM), kept outside the repository
#            (scripts/release-sign.sh --new-key KEY makes one)
#   VERSION  the release's name, such as v1.2.3; default: git describe
#   HOST     the package registry's host[:port] built into `update`;
#            default: the build's (TAVEL_UPDATE_HOST)
#   OUT      default: dist
# The builds use their own directories (build-release/PRESET) from a fresh
# CMake cache, so developer builds keep their settings.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

die() {
  echo "release: $*" >&2
  exit 1
}

usage() {
  die "usage: scripts/release.sh --key KEY [--version VERSION] [--host HOST] [--out OUT] [--no-setup]"
}

key='' version='' host='' out=dist setup=1
while (($#)); do
  case "$1" in
    --key | --version | --host | --out)
      (($# >= 2)) || usage
      declare "${1#--}=$2"
      shift 2
      ;;
    --no-setup)
      setup=0
      shift
      ;;
    *) usage ;;
  esac
done
[[ -n "$key" ]] || usage
[[ -r "$key" ]] || die "cannot read the signing key $key"
key=$(realpath -- "$key")
case "$key" in
  "$repo"/*) die "the signing key must be kept outside the repository: $key" ;;
esac

if [[ -z "$version" ]]; then
  version=$(git describe --tags --always --dirty 2>/dev/null) || die "no version given and none from git"
fi
# The version names a directory here and a path segment in the registry.
[[ "$version" =~ ^[A-Za-z0-9][A-Za-z0-9._+-]*$ && "$version" != latest ]] ||
  die "not a usable release version: '$version'"
[[ "$version" != *-dirty ]] || echo "release: warning: building uncommitted changes ($version)" >&2

# processor name -> preset, strip program, and qemu (empty: runs natively)
# as the oldest Pi processor the build supports, with the multiarch C
# library (-L /, see cmake/debian-cross.cmake)
declare -A preset=([amd64]=release [arm64]=release-arm64 [arm]=release-armhf [armv6]=release-armv6)
declare -A strip_tool=([amd64]=strip [arm64]=aarch64-linux-gnu-strip [arm]=arm-linux-gnueabihf-strip
  [armv6]=arm-linux-gnueabi-strip)
declare -A qemu=([amd64]="" [arm64]="qemu-aarch64-static -cpu cortex-a53 -L /"
  [arm]="qemu-arm-static -cpu cortex-a7 -L /" [armv6]="qemu-arm-static -cpu arm1176")
processors=(amd64 arm64 arm armv6)

((setup)) && scripts/setup.sh --cross --no-build

public_key=$(scripts/release-sign.sh --public-key "$key")
mkdir -p -- "$out"
out=$(realpath -- "$out")
stage=$(mktemp -d)
trap 'rm -rf -- "$stage"' EXIT

for p in "${processors[@]}"; do
  dir=$repo/build-release/${preset[$p]}
  echo "== Building tavel-connect-$p $version (preset ${preset[$p]})"
  settings=(-DTAVEL_VERSION="$version" -DTAVEL_UPDATE_PUBLIC_KEY="$public_key"
    -DTAVEL_TESTS=OFF -DTAVEL_BENCH=OFF)
  [[ -n "$host" ]] && settings+=(-DTAVEL_UPDATE_HOST="$host")
  cmake --preset "${preset[$p]}" --fresh -B "$dir" "${settings[@]}" >"$stage/configure-$p.log" ||
    { cat "$stage/configure-$p.log" >&2; die "cannot configure ${preset[$p]}"; }
  cmake --build "$dir" --target tavel-connect -j2
  "${strip_tool[$p]}" -o "$stage/tavel-connect-$p" "$dir/tavel-connect"
done

rm -rf -- "${out:?}/$version" "$out/latest"
for p in "${processors[@]}"; do
  scripts/release-sign.sh "$key" "$stage/tavel-connect-$p" "$out/$version" >/dev/null
done
cp -a -- "$out/$version" "$out/latest"

echo "== Checking $out/$version and $out/latest"
openssl pkey -in "$key" -pubout -out "$stage/public.pem"
for dir in "$out/$version" "$out/latest"; do
  (cd "$dir" && sha256sum --check --strict -- *.sha256)
  for p in "${processors[@]}"; do
    file=$dir/tavel-connect-$p
    openssl pkeyutl -verify -rawin -pubin -inkey "$stage/public.pem" -in "$file" \
      -sigfile "$file.sig" >/dev/null || die "signature does not verify: $file.sig"
    echo "$file.sig: OK"
  done
done
python3 tests/release/linkage_test.py "$out/$version"/tavel-connect-{amd64,arm64,arm,armv6} >"$stage/linkage.log" 2>&1 ||
  { cat "$stage/linkage.log" >&2; die "a release executable needs more than a stock system has"; }
echo "linkage check: OK"
for p in "${processors[@]}"; do
  file=$out/$version/tavel-connect-$p
  # `update` in this program accepts the next release only when it was built
  # with the key that signs them.
  grep -qF "$public_key" "$file" || die "$file does not carry the signing key's public key"
  run=("$file")
  # shellcheck disable=SC2206 # the emulator command is split on purpose
  [[ -n "${qemu[$p]}" ]] && run=(${qemu[$p]} "$file")
  expected=$(printf 'tavel-connect Version: %s\nArchitecture: linux/%s' "$version" "$p")
  actual=$("${run[@]}" version) || die "$file does not run"
  [[ "$actual" == "$expected" ]] || die "$file reports '$actual', expected '$expected'"
  echo "$file: carries the public key, runs: ${actual//$'\n'/, }"
done

echo "== Release $version"
for p in "${processors[@]}"; do
  file=$out/$version/tavel-connect-$p
  needed=$(readelf --dynamic --wide "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  [[ -n $needed ]] || needed="nothing (static)"
  printf '%s  %s bytes\n  sha256 %s\n  needs  %s\n' "$file" "$(stat -c %s "$file")" \
    "$(cut -d' ' -f1 "$file.sha256")" "$needed"
done
echo "Signed by public key $public_key; the same files are in $out/latest."
