#!/usr/bin/env bash
# The libraries of the ARMv6 release file (presets release-armv6 and
# test-armv6), which is fully static: a Pi 1 or Zero runs Raspberry Pi OS
# armhf built for ARMv6, while Debian's armhf is ARMv7, so the only Debian
# code that runs there is armel's (ARMv5TE), and only linked in.
#
# Debian's armel packages trail the other architectures in the archive, and
# dpkg keeps a library's architectures at one version, so they cannot be
# installed beside the arm64 and armhf ones. This script unpacks what it
# takes from them into a directory of its own instead (no package is
# installed): the static archives and headers of zlib, RE2, utf8proc,
# Boost.URL and GoogleTest, and in libc/ the C library's archive and start
# files, which are newer than those that come with the cross compiler.
#
# OpenSSL, SQLite, c-ares, nghttp2 and libcurl are built from Debian's own
# source packages (the newest in the system's suites, with Debian's
# patches), for two reasons. Debian's armel archives are compiled with a
# 32-bit time_t: OpenSSL would judge certificates by a clock that fails in
# 2038, and SQLite's fstat fails on a file dated after it; built here, they
# have 64-bit times and file offsets, like the program. And Debian's
# libcurl.a needs GSSAPI and RTMP (through GnuTLS and p11-kit), none of which
# has a static archive. The libcurl built here has HTTP and HTTPS through
# OpenSSL, HTTP/2 through nghttp2, proxies and gzip; it resolves names with
# c-ares, which reads /etc/hosts and /etc/resolv.conf itself, because a
# static program cannot load the C library's NSS modules. Everything else
# (other protocols, IDN, PSL, GSSAPI, SSH, brotli, zstd) is off, and its CA
# bundle and directory are Debian's, as in the system's libcurl. OpenSSL is
# configured as Debian configures it for armel (its target debian-armel,
# OPENSSLDIR /usr/lib/ssl), SQLite with Debian's compile options less
# extension loading. The sources come through apt with deb-src lines of
# their own, built from the system's sources, which stay as they are.
#
# The result (about 40 MB) is cached by versions and options under
# ${XDG_CACHE_HOME:-~/.cache}/tavel-connect/, which the presets read
# through the link armel-sysroot there; a new one takes about 15 minutes
# on two cores. Needs what `scripts/setup.sh --cross` installs (which runs
# this).
#
# Usage: scripts/armv6-sysroot.sh   (prints the directory)
set -euo pipefail
cd "$(dirname "$0")/.."

triplet=arm-linux-gnueabi
packages=(zlib1g-dev libre2-dev libutf8proc-dev libboost-url1.81-dev libboost-system1.81-dev libboost1.81-dev
  libgtest-dev libgmock-dev)
libc_packages=(libc6-dev)
sources=(nghttp2 c-ares openssl sqlite3 curl)
jobs=$(nproc)
# 64-bit times and file offsets, as in the program itself.
cppflags="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
openssl_options=(debian-armel no-shared no-tests --prefix=/usr --openssldir=/usr/lib/ssl
  --libdir=lib/$triplet no-idea no-mdc2 no-rc5 no-zlib no-ssl3 no-ssl3-method enable-rfc3779 enable-cms
  no-capieng no-rdrand)
sqlite_flags="-O2 -fno-strict-aliasing -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA
  -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1
  -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB
  -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_OMIT_LOAD_EXTENSION
  -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1
  -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25
  -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB
  -DSQLITE_MAX_VARIABLE_NUMBER=250000"
curl_options=(
  --disable-shared --enable-static --disable-dependency-tracking
  --with-openssl --with-nghttp2 --enable-ares --with-zlib
  --without-libpsl --without-librtmp --without-gssapi --without-libidn2 --without-brotli --without-zstd
  --without-libssh2 --without-libssh
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet
  --disable-tftp --disable-pop3 --disable-imap --disable-smtp --disable-gopher --disable-mqtt --disable-smb
  --disable-ntlm-wb --disable-manual
  --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs
)

cache=${XDG_CACHE_HOME:-$HOME/.cache}/tavel-connect
current=$cache/armel-sysroot
mkdir -p "$cache"
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
log=$work/build.log
fail() {
  tail -60 "$log" >&2
  echo "armv6-sysroot: $1" >&2
  exit 1
}

# A deb-src line for every deb line of the system's sources, in an apt
# configuration of our own.
mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f $f ]] && sed -n 's/^deb \(.*\)/deb-src \1/p' "$f"
done >"$work/apt/sources.list.d/src.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [[ -f $f ]] && { sed 's/^Types:.*/Types: deb-src/' "$f"; echo; }
done >"$work/apt/sources.list.d/src.sources"
apt_src=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt" -o "APT::Sandbox::User=root")
if ! apt-get "${apt_src[@]}" update >>"$log" 2>&1; then
  # Offline: the last one built serves.
  if [[ -f $current/.complete ]]; then
    echo "armv6-sysroot: cannot read Debian's source lists; using $(readlink "$current")" >&2
    echo "$current"
    exit 0
  fi
  fail "cannot read Debian's source lists"
fi

# source_versions NAME: the versions of NAME's source package, newest first.
source_versions() {
  apt-cache "${apt_src[@]}" showsrc "$1" | sed -n 's/^Version: //p' | sort -Vru
}
binaries=$(for p in "${packages[@]}" "${libc_packages[@]}"; do
  apt-cache policy "$p:armel" | sed -n "s/^  Candidate: /$p /p"
done)
[[ $(grep -cv '(none)' <<<"$binaries") -eq $((${#packages[@]} + ${#libc_packages[@]})) ]] ||
  fail "apt knows no armel packages (dpkg --add-architecture armel; apt-get update): $binaries"
# sysroot_ready VERSIONS: the cached directory for these versions, if built.
sysroot_ready() {
  local key
  key=$(printf '%s\n' "$binaries" "$1" "$cppflags" "${openssl_options[@]}" "$sqlite_flags" \
    "${curl_options[@]}" | sha256sum | cut -c1-12)
  dir=$cache/armel-sysroot-$key
  if [[ -f $dir/.complete ]]; then
    ln -sfn -- "$(basename "$dir")" "$current"
    echo "$current"
    return 0
  fi
  return 1
}
versions=$(for s in "${sources[@]}"; do echo "$s $(source_versions "$s" | head -1)"; done)
sysroot_ready "$versions" && exit 0

mkdir -p "$work/src"
# The newest source, or the one before where a mirror lacks its files.
versions=
for s in "${sources[@]}"; do
  fetched=
  for version in $(source_versions "$s"); do
    if (cd "$work/src" && apt-get "${apt_src[@]}" source "$s=$version") >>"$log" 2>&1; then
      fetched=$version
      break
    fi
    echo "armv6-sysroot: cannot fetch $s $version, trying the version before" >&2
    rm -rf "$work/src/$s"[-_]*
  done
  [[ -n $fetched ]] || fail "cannot fetch Debian's source of $s"
  versions+="$s $fetched"$'\n'
done
versions=${versions%$'\n'}
sysroot_ready "$versions" && exit 0

echo "armv6-sysroot: unpacking the armel libraries and building ${sources[*]} (log: $log)" >&2
root=$work/root
mkdir -p "$work/debs" "$root/libc"
(cd "$work/debs" && apt-get -o "APT::Sandbox::User=root" download \
  "${packages[@]/%/:armel}" "${libc_packages[@]/%/:armel}") >>"$log" 2>&1 ||
  fail "cannot download the armel packages"
for p in "${packages[@]}"; do
  # Boost's headers are the build machine's (the same version); only its
  # CMake package files are taken.
  dpkg-deb --fsys-tarfile "$work/debs/${p}_"*_armel.deb | tar -x -C "$root" --exclude=./usr/include/boost
done
for p in "${libc_packages[@]}"; do
  dpkg-deb --fsys-tarfile "$work/debs/${p}_"*_armel.deb | tar -x -C "$root/libc" ./usr/lib/$triplet
done
# Links to shared libraries that are not unpacked: the build takes the
# archives.
find "$root" -name '*.so' -type l -delete

srcdir() { find "$work/src" -maxdepth 1 -type d -name "$1-*" | head -1; }

export CC=$triplet-gcc AR=$triplet-ar RANLIB=$triplet-ranlib
export PKG_CONFIG_LIBDIR=$root/usr/lib/$triplet/pkgconfig:$root/usr/share/pkgconfig PKG_CONFIG_PATH=
export PKG_CONFIG_SYSROOT_DIR=$root
host=(--build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" --host=$triplet --prefix=/usr
  --libdir=/usr/lib/$triplet --enable-static --disable-shared)
# build NAME COMMANDS: runs COMMANDS in a fresh build directory for NAME's
# source ($src), logged.
build() {
  local name=$1
  shift
  src=$(srcdir "$name")
  mkdir -p "$work/build/$name"
  echo "== $name" >>"$log"
  (cd "$work/build/$name" && "$@") >>"$log" 2>&1 || fail "building $name failed"
}

# Debian's patches change their configure.ac, and Debian regenerates it.
for s in nghttp2 c-ares sqlite3; do
  (cd "$(srcdir "$s")" && autoreconf -fi) >>"$log" 2>&1 || fail "autoreconf of $s failed"
done

build_nghttp2() {
  CFLAGS=-O2 CPPFLAGS=$cppflags "$src/configure" "${host[@]}" --enable-lib-only --disable-failmalloc \
    --enable-python-bindings=no
  make -j"$jobs" -C lib
  make -C lib install DESTDIR="$root"
}
build nghttp2 build_nghttp2

build_cares() {
  CFLAGS=-O2 CPPFLAGS=$cppflags "$src/configure" "${host[@]}" --enable-symbol-hiding --disable-tests
  make -j"$jobs" -C src/lib
  make -C include install DESTDIR="$root"
  make -C src/lib install DESTDIR="$root"
  make install-pkgconfigDATA DESTDIR="$root"
}
build c-ares build_cares

build_openssl() {
  CFLAGS="-O2 $cppflags" perl "$src/Configure" "${openssl_options[@]}"
  make -j"$jobs" build_libs
  make install_dev DESTDIR="$root"
}
build openssl build_openssl

build_sqlite() {
  # CROSS_BUILDING: Debian's patch that builds its parser generator for the
  # build machine. The header first: the parallel build may need it early.
  "$src/configure" "${host[@]}" --disable-tcl --disable-readline --disable-editline --enable-threadsafe \
    --disable-load-extension --enable-json --enable-fts4 --enable-fts5 --disable-amalgamation \
    BUILD_CC=gcc CFLAGS="$sqlite_flags $cppflags"
  make CROSS_BUILDING=yes sqlite3.h sqlite3.pc
  make -j"$jobs" CROSS_BUILDING=yes libsqlite3.la
  make CROSS_BUILDING=yes lib_install DESTDIR="$root"
  install -d "$root/usr/include" "$root/usr/lib/$triplet/pkgconfig"
  install -m644 sqlite3.h "$src/src/sqlite3ext.h" "$root/usr/include/"
  install -m644 sqlite3.pc "$root/usr/lib/$triplet/pkgconfig/"
}
build sqlite3 build_sqlite

build_curl() {
  # Debian's tree ends with the patches of its GnuTLS and NSS flavours; its
  # OpenSSL flavour is built with them taken off again.
  patch -d "$src" -R -p1 <"$src/debian/patches/99_nss.patch"
  patch -d "$src" -R -p1 <"$src/debian/patches/90_gnutls.patch"
  (cd "$src" && autoreconf -fi)
  # Static libcrypto takes 64-bit atomics from libatomic, since ARMv5TE has
  # no instructions for them; configure's test programs link it (the
  # program links its own, see src/runtime/atomic8.cpp).
  CFLAGS="-O2 -g0" CPPFLAGS=$cppflags LIBS="-latomic -pthread -ldl" \
    LDFLAGS="-static -B$root/libc/usr/lib/$triplet/ -L$root/libc/usr/lib/$triplet -L$root/usr/lib/$triplet" \
    "$src/configure" "${host[@]}" --includedir=/usr/include "${curl_options[@]}"
  make -j"$jobs" -C lib
  make -C lib install DESTDIR="$root"
  make -C include install DESTDIR="$root"
  make install-pkgconfigDATA DESTDIR="$root"
}
build curl build_curl
find "$root" -name '*.la' -delete

printf '%s\n' "$binaries" "$versions" >"$root/VERSIONS"
touch "$root/.complete"
rm -rf -- "$dir"
mv -- "$root" "$dir"
ln -sfn -- "$(basename "$dir")" "$current"
echo "$current"
