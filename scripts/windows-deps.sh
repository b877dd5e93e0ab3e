#!/usr/bin/env bash
# The libraries the Windows programs link (Qt 5.15 qtbase, OpenSSL 3, libssh 0.10, GoogleTest),
# cross-built for x86_64 Windows into one prefix: build-windows-deps/prefix. zlib for mingw is
# Debian's own package (libz-mingw-w64-dev), as the mingw C runtime is.
#
#   scripts/windows-deps.sh                 unpacks a ready archive of the prefix (default)
#   scripts/windows-deps.sh --from-source   builds the prefix from Debian's source packages and
#                                           packs it as build-windows-deps/windows-deps-x86_64.tar.xz
#
# The ready archive: the file named by SARN_WINDOWS_DEPS_ARCHIVE, else
# ../shared/windows-deps/windows-deps-x86_64.tar.xz beside the checkout. Building from source
# takes over an hour on two cores (qtbase alone about 65 minutes); the archive saves that.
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
jobs=$(nproc)

reuse_archive() {
  local archive=${SARN_WINDOWS_DEPS_ARCHIVE:-$root/../shared/windows-deps/windows-deps-x86_64.tar.xz}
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

build_openssl() {
  local src
  src=$(fetch_source openssl 'openssl-*') || return 1
  local build=$out/build/openssl
  rm -rf "$build" && mkdir -p "$build" && cd "$build"
  "$src/Configure" mingw64 --cross-compile-prefix=$triplet- --prefix="$prefix" --libdir=lib \
    shared no-tests
  make -j"$jobs" build_sw
  make install_sw
  cd "$root"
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
  local step
  for step in qtbase openssl libssh googletest; do
    echo "== $step ==" >&2
    local start=$SECONDS
    "build_$step"
    echo "$step: $((SECONDS - start)) s" >&2
  done
  tar -cJf "$out/windows-deps-x86_64.tar.xz" -C "$prefix" .
  echo "packed $out/windows-deps-x86_64.tar.xz" >&2
}

case "${1:-}" in
  "") reuse_archive ;;
  --from-source) from_source ;;
  --step) shift; sarn_install_packages "${SARN_WINDOWS_PACKAGES[@]}" dpkg-dev
    mkdir -p "$prefix"; "build_$1" ;;
  -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
  *) echo "usage: scripts/windows-deps.sh [--from-source | --step NAME]" >&2; exit 2 ;;
esac
echo "$prefix"
