#!/usr/bin/env bash
# The libraries the Windows programs link (Qt 5.15 qtbase, OpenSSL 3, libssh 0.10, GoogleTest),
# cross-built for x86_64 Windows into one prefix: build-windows-deps/prefix. zlib for mingw is
# Debian's own package (libz-mingw-w64-dev), as the mingw C runtime is.
#
#   scripts/windows-deps.sh                 unpacks a ready archive of the prefix (default)
#   scripts/windows-deps.sh --from-source   builds the prefix from Debian's source packages and
#                                           packs it as build-windows-deps/windows-deps-x86_64.tar.xz
#   scripts/windows-deps.sh --check-openssl [DLL]
#                                           checks the folders compiled into a libcrypto DLL
#                                           (the prefix's by default)
#
# The ready archive: the file named by SARN_WINDOWS_DEPS_ARCHIVE, else
# ../shared/windows-deps/windows-deps-x86_64-next.tar.xz beside the checkout (or, where that is
# missing, the older windows-deps-x86_64.tar.xz there). Building from source takes about 6
# minutes with 6 jobs (qtbase 264 s of them), over an hour on two cores; the archive saves that.
# SARN_WINDOWS_DEPS_JOBS bounds the build's parallel jobs (default: every core).
# SARN_WINDOWS_DEPS_PREFIX installs elsewhere (--step NAME builds one of qtbase, openssl, libssh,
# googletest into it, for a trial). Prints the prefix's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/packages.sh

out=$root/build-windows-deps
prefix=${SARN_WINDOWS_DEPS_PREFIX:-$out/prefix}
toolchain=$root/cmake/mingw-w64-x86_64.cmake
triplet=x86_64-w64-mingw32
jobs=${SARN_WINDOWS_DEPS_JOBS:-$(nproc)}

# The archive's default name, and the older one it replaces where the new one is missing.
default_archive() {
  local shared=$root/../shared/windows-deps
  if [ ! -f "$shared/windows-deps-x86_64-next.tar.xz" ] && [ -f "$shared/windows-deps-x86_64.tar.xz" ]; then
    echo "$shared/windows-deps-x86_64.tar.xz"
  else
    echo "$shared/windows-deps-x86_64-next.tar.xz"
  fi
}

reuse_archive() {
  local archive=${SARN_WINDOWS_DEPS_ARCHIVE:-$(default_archive)}
  if [ ! -f "$archive" ]; then
    echo "error: no Windows dependency archive at $archive" >&2
    echo "  (set SARN_WINDOWS_DEPS_ARCHIVE, or build it: scripts/windows-deps.sh --from-source)" >&2
    return 3
  fi
  archive=$(readlink -f "$archive")
  # Unpacked once per archive: the stamp names the archive and its size and time.
  local stamp
  stamp="$archive $(stat -c '%s %Y' "$archive")"
  if [ -f "$prefix/.unpacked-from" ] && [ "$(cat "$prefix/.unpacked-from")" = "$stamp" ]; then
    return 0
  fi
  echo "Unpacking $archive into $prefix" >&2
  rm -rf "$prefix"
  mkdir -p "$prefix"
  tar -xJf "$archive" -C "$prefix"
  echo "$stamp" >"$prefix/.unpacked-from"
  # The programs read no OpenSSL configuration whatever the DLL names; the DLL should still
  # name no folder that a user could make, for other programs that load it.
  if ! check_openssl_folders "$prefix/bin/libcrypto-3-x64.dll" 2>/dev/null; then
    echo "warning: this archive's libcrypto-3-x64.dll names folders outside" \
      "$OPENSSL_WINDOWS_PREFIX (scripts/windows-deps.sh --check-openssl says which);" \
      "scripts/windows-deps.sh --from-source makes one that does not" >&2
  fi
}

# A deb-src entry for the same archive and suites as the machine's own sources.
add_source_entry() {
  local list=/etc/apt/sources.list.d/sarn-windows-deps-src.sources
  apt-get indextargets --format '$(TARGET_OF)' 2>/dev/null | grep -qx deb-src && return 0
  [ -f "$list" ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      "${sudo[@]}" tee "$list" >/dev/null
  else
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      "${sudo[@]}" tee "${list%.sources}.list" >/dev/null
  fi
  "${sudo[@]}" apt-get update
}

# Unpacks one source package (Debian's patches applied) into $out/src and prints its folder.
# The version of the release itself (bookworm, say): the security archive serves no sources.
fetch_source() {
  local package=$1 release
  release=$(. /etc/os-release && echo "$VERSION_CODENAME")
  add_source_entry >&2 || return 1
  mkdir -p "$out/src"
  (cd "$out/src" && apt-get source -q "$package/$release" >&2) || return 1
  local folder
  folder=$(find "$out/src" -maxdepth 1 -mindepth 1 -type d -name "$2" | sort | tail -n 1)
  [ -n "$folder" ] || { echo "error: no source folder for $package" >&2; return 1; }
  echo "$folder"
}

build_qtbase() {
  local src
  src=$(fetch_source qtbase-opensource-src 'qtbase-opensource-src-*') || return 1
  local build=$out/build/qtbase
  rm -rf "$build" && mkdir -p "$build" && cd "$build"
  # Debian's source lacks wintab (hence no tablet events); Qt brings its own zlib, libpng, PCRE
  # and HarfBuzz; no OpenGL, D-Bus, ICU or SQL.
  "$src/configure" -prefix "$prefix" -xplatform win32-g++ -device-option CROSS_COMPILE=$triplet- \
    -release -opensource -confirm-license -nomake examples -nomake tests \
    -no-opengl -no-vulkan -no-dbus -no-icu -no-openssl -no-freetype -no-libjpeg \
    -no-feature-sql -no-feature-xml -no-feature-concurrent -no-feature-printer \
    -no-feature-tabletevent -no-feature-bearermanagement -no-feature-direct2d \
    -qt-zlib -qt-libpng -qt-pcre -qt-harfbuzz -silent
  make -j"$jobs"
  make install
  cd "$root"
}

# The folders compiled into libcrypto (OPENSSLDIR for openssl.cnf, MODULESDIR and ENGINESDIR for
# the libraries a configuration may name) must be ones that only administrators can write on
# the machine where the DLL runs: not this build's prefix, nor a path without a drive, which
# Windows takes on the current drive (C:\tmp\..., which any user may create). So OpenSSL is
# configured for Windows' own common folder and staged with DESTDIR, then copied into the prefix.
# (The programs themselves load no configuration at all; this keeps other programs that find
# the DLL safe too.)
OPENSSL_WINDOWS_PREFIX="C:/Program Files/Common Files/SSL"
build_openssl() {
  local src
  src=$(fetch_source openssl 'openssl-*') || return 1
  local build=$out/build/openssl stage=$out/build/openssl-stage
  rm -rf "$build" "$stage" && mkdir -p "$build" && cd "$build"
  # On this Linux host Configure takes a drive-letter path for a relative one and puts the prefix
  # before it: "." names the prefix itself as OPENSSLDIR.
  "$src/Configure" mingw64 --cross-compile-prefix=$triplet- --prefix="$OPENSSL_WINDOWS_PREFIX" \
    --openssldir=. --libdir=lib shared no-tests
  make -j"$jobs" build_sw
  # DESTDIR is put right before the prefix: the slash keeps the drive letter a folder of its own
  # (stage/C:/Program Files/...).
  make install_sw DESTDIR="$stage/"
  local dll
  dll=$(find "$stage" -path '*/bin/libcrypto-3-x64.dll' -print -quit)
  [ -n "$dll" ] || { echo "error: no libcrypto-3-x64.dll under $stage" >&2; return 1; }
  check_openssl_folders "$dll" || return 1
  cp -a "$(dirname "$(dirname "$dll")")/." "$prefix/"
  cd "$root"
}

# What libcrypto will read by itself: each compiled-in folder must be the Windows common folder
# or one below it, once (a doubled prefix, "C:/.../SSL/C:/.../SSL", is refused: no such folder
# can exist, so a user may not create it either, but it is not what was asked for).
check_openssl_folders() {
  local dll=$1 name line rest status=0
  for name in OPENSSLDIR ENGINESDIR MODULESDIR; do
    line=$(strings "$dll" | grep -m 1 -E "^$name: \"" || true)
    rest=${line#"$name: \"$OPENSSL_WINDOWS_PREFIX"}
    if [ -z "$line" ] || [ "$rest" = "$line" ] || ! [[ $rest =~ ^(/[^\":]*)?\"$ ]]; then
      echo "error: ${dll##*/} names ${line:-no $name}, not a folder under $OPENSSL_WINDOWS_PREFIX" >&2
      status=1
    fi
  done
  return $status
}

build_libssh() {
  local src
  src=$(fetch_source libssh 'libssh-*') || return 1
  cmake -S "$src" -B "$out/build/libssh" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DOPENSSL_ROOT_DIR="$prefix" -DWITH_EXAMPLES=OFF -DWITH_GSSAPI=OFF -DWITH_NACL=OFF \
    -DUNIT_TESTING=OFF -DWITH_SERVER=ON -DWITH_ZLIB=ON
  cmake --build "$out/build/libssh" -j"$jobs"
  cmake --install "$out/build/libssh"
}

build_googletest() {
  # Debian's googletest package installs its sources in /usr/src/googletest.
  cmake -S /usr/src/googletest -B "$out/build/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF
  cmake --build "$out/build/googletest" -j"$jobs"
  cmake --install "$out/build/googletest"
}

from_source() {
  sarn_install_packages "${SARN_WINDOWS_PACKAGES[@]}" dpkg-dev make perl python3 xz-utils
  rm -rf "$prefix"
  mkdir -p "$prefix"
  local step all=$SECONDS
  for step in qtbase openssl libssh googletest; do
    echo "== $step ==" >&2
    local start=$SECONDS
    "build_$step"
    echo "$step: $((SECONDS - start)) s" >&2
  done
  tar -cJf "$out/windows-deps-x86_64.tar.xz" -C "$prefix" .
  echo "packed $out/windows-deps-x86_64.tar.xz ($((SECONDS - all)) s with $jobs jobs)" >&2
}

case "${1:-}" in
  "") reuse_archive ;;
  --from-source) from_source ;;
  --step) shift; sarn_install_packages "${SARN_WINDOWS_PACKAGES[@]}" dpkg-dev
    mkdir -p "$prefix"; "build_$1" ;;
  --check-openssl) check_openssl_folders "${2:-$prefix/bin/libcrypto-3-x64.dll}"; exit ;;
  -h|--help) sed -n '2,/^set /{/^#/p}' "$0"; exit 0 ;;
  *) echo "usage: scripts/windows-deps.sh [--from-source | --step NAME | --check-openssl [DLL]]" >&2
    exit 2 ;;
esac
echo "$prefix"
