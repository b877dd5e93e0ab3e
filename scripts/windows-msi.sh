#!/usr/bin/env bash
# Builds the Windows installer sarn-k7-update-assistant-<version>-windows-x64.msi from the
# programs that scripts/windows-package.sh staged for the zip (BUILD_DIR/package/), with msitools'
# wixl and the WiX source packaging/windows/sarn-k7-update-assistant.wxs. The version is the
# project's own (CMake's project version, the one that `sarn-k7-update --version` prints), unless
# given; OUT_DIR defaults to BUILD_DIR.
#
#   scripts/windows-msi.sh BUILD_DIR [VERSION [OUT_DIR]]   prints the package's path as its last line
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(readlink -f "${1:?usage: scripts/windows-msi.sh BUILD_DIR [VERSION [OUT_DIR]]}")
version=${2:-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")}
out=$(readlink -f "${3:-$build}")
name=sarn-k7-update-assistant
stage=$build/package/$name
icon=$build/packaging/$name.ico
msi=$out/$name-$version-windows-x64.msi
work=$build/msi-work/$version

# Windows Installer compares three fields of at most 255, 255 and 65535.
if ! [[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || [ "${BASH_REMATCH[1]}" -gt 255 ] ||
  [ "${BASH_REMATCH[2]}" -gt 255 ] || [ "${BASH_REMATCH[3]}" -gt 65535 ]; then
  echo "error: '$version' is no Windows Installer version (major.minor.patch)" >&2
  exit 1
fi
for needed in "$stage/$name.exe" "$stage/sarn-k7-update.exe" "$stage/cmd/sarn-k7-update.exe" "$icon"; do
  [ -f "$needed" ] || { echo "error: $needed is missing (build and stage first)" >&2; exit 1; }
done

rm -rf "$work" "$msi"
mkdir -p "$work" "$out"
# wixl finds sources only by relative paths: the stage and the icon are linked into the work folder.
cd "$work"
ln -s "$stage" stage
ln -s "$icon" "$name.ico"
# Everything in the stage but what the WiX source names itself (the programs and the README):
# the DLLs, Qt's plugins and the demo mesh, one component each, generated with stable ids.
find stage/ -type f ! -name '*.exe' ! -name README.txt | LC_ALL=C sort |
  wixl-heat --prefix stage/ --var var.StageDir --directory-ref INSTALLDIR \
    --component-group Libraries --win64 >libraries.wxs

wixl --arch x64 -D Version="$version" -D StageDir=stage -D IconFile="$name.ico" -D Win64=yes \
  -o "$name.msi" "$root/packaging/windows/$name.wxs" libraries.wxs
# wixl has no <Environment>: the PATH entry (the launcher's folder) goes in as a table of its own.
msibuild "$name.msi" -i "$root/packaging/windows/environment.idt"
mv "$name.msi" "$msi"
echo "$msi"
