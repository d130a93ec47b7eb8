#!/usr/bin/env bash
# Prepares a release of tavel-connect for the package registry: the release
# file named for its processor, its SHA-256 digest and its Ed25519
# signature, which `update` checks against the public key built into the
# program (TAVEL_UPDATE_PUBLIC_KEY).
#
#   scripts/release-sign.sh --new-key KEY            make a signing key (once)
#   scripts/release-sign.sh --public-key KEY         print its public key, 64 hex digits
#   scripts/release-sign.sh KEY [PROGRAM [OUTDIR]]   sign a built program
#
# KEY is the private key (PEM). It must live outside the repository, on the
# release manager's machine or a removable medium, never in a commit.
# PROGRAM defaults to build/tavel-connect, OUTDIR to dist/. Writes
# OUTDIR/tavel-connect-<processor>, .sha256 and .sig.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd -P)

die() {
  echo "release-sign: $*" >&2
  exit 1
}

# The absolute, resolved path of a file that may not exist yet.
resolve() {
  local dir
  dir=$(cd "$(dirname "$1")" 2>/dev/null && pwd -P) || die "no such directory: $(dirname "$1")"
  echo "$dir/$(basename "$1")"
}

outside_repo() {
  case "$(resolve "$1")/" in
    "$repo"/*) die "the signing key must be kept outside the repository: $1" ;;
  esac
}

public_key_hex() {
  # The DER form of an Ed25519 public key ends with the 32 raw key bytes.
  openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n'
  echo
}

# The processor a program is built for, from its ELF header (e_machine),
# named as the program itself names it: 32-bit arm without a loader is the
# fully static ARMv6 build.
processor_of() {
  local machine
  machine=$(od -An -j18 -N2 -tu2 "$1" | tr -d ' ')
  case "$machine" in
    62) echo amd64 ;;
    183) echo arm64 ;;
    40)
      if LC_ALL=C readelf --segments --wide "$1" | grep -q 'Requesting program interpreter'; then
        echo arm
      else
        echo armv6
      fi
      ;;
    3) echo 386 ;;
    *) die "unknown processor (ELF machine $machine) in $1" ;;
  esac
}

case "${1:-}" in
  --new-key)
    [[ $# -eq 2 ]] || die "usage: $0 --new-key KEY"
    outside_repo "$2"
    [[ ! -e "$2" ]] || die "refusing to overwrite $2"
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$2")
    echo "Signing key written to $2. Public key (TAVEL_UPDATE_PUBLIC_KEY):"
    public_key_hex "$2"
    exit 0
    ;;
  --public-key)
    [[ $# -eq 2 ]] || die "usage: $0 --public-key KEY"
    public_key_hex "$2"
    exit 0
    ;;
  "" | -*)
    die "usage: $0 KEY [PROGRAM [OUTDIR]] | --new-key KEY | --public-key KEY"
    ;;
esac

key=$1
program=${2:-$repo/build/tavel-connect}
outdir=${3:-$repo/dist}
outside_repo "$key"
[[ -r "$key" ]] || die "cannot read the signing key $key"
[[ -f "$program" ]] || die "no program at $program (build the release preset first)"

name="tavel-connect-$(processor_of "$program")"
mkdir -p "$outdir"
cp "$program" "$outdir/$name"
(cd "$outdir" && sha256sum "$name" >"$name.sha256")
openssl pkeyutl -sign -rawin -inkey "$key" -in "$outdir/$name" -out "$outdir/$name.sig"

# Check the result the way the program will, before anything is published.
pub=$(mktemp)
trap 'rm -f "$pub"' EXIT
openssl pkey -in "$key" -pubout -out "$pub"
openssl pkeyutl -verify -rawin -pubin -inkey "$pub" -in "$outdir/$name" \
  -sigfile "$outdir/$name.sig" >/dev/null || die "the new signature does not verify"

echo "$outdir/$name"
echo "$outdir/$name.sha256: $(cut -d' ' -f1 "$outdir/$name.sha256")"
echo "$outdir/$name.sig (signed by public key $(public_key_hex "$key"))"
