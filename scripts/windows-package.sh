#!/usr/bin/env bash
# Packs the Windows programs of a cross build into sarn-k7-update-assistant-windows-x64.zip:
# the programs, every DLL they load that Windows does not bring (found by reading the programs'
# import tables, then the DLLs' own), Qt's Windows platform plugin, style and icon reader, the
# updater's launcher for PATH (cmd\sarn-k7-update.exe, alone in its folder), the updater's manual
# as text and its report's schema, the demo mesh and a short README.
#
#   scripts/windows-package.sh BUILD_DIR DEPS_PREFIX   prints the zip's path as its last line
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(readlink -f "${1:?usage: scripts/windows-package.sh BUILD_DIR DEPS_PREFIX}")
prefix=$(readlink -f "${2:?usage: scripts/windows-package.sh BUILD_DIR DEPS_PREFIX}")
triplet=x86_64-w64-mingw32
name=sarn-k7-update-assistant
zip=$build/$name-windows-x64.zip
stage=$build/package/$name

# Where the DLLs come from: the dependency prefix and the mingw runtime (C++ runtime, threads,
# Debian's zlib for mingw).
dll_dirs=("$prefix/bin")
for dll in libstdc++-6.dll libwinpthread-1.dll zlib1.dll; do
  dll_dirs+=("$(dirname "$(readlink -f "$($triplet-g++-posix -print-file-name=$dll)")")")
done

find_dll() {
  local dir found
  for dir in "${dll_dirs[@]}"; do
    found=$(find "$dir" -maxdepth 1 -iname "$1" -print -quit)
    [ -n "$found" ] && { echo "$found"; return 0; }
  done
  return 1
}

# Copies into the stage every DLL that a PE file imports, and theirs in turn; what no folder
# holds is Windows' own (KERNEL32.dll, WS2_32.dll, ...).
declare -A copied=()
bring_imports() {
  local dll path
  for dll in $($triplet-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'); do
    [ -n "${copied[${dll,,}]:-}" ] && continue
    copied[${dll,,}]=1
    if path=$(find_dll "$dll"); then
      cp "$path" "$stage/"
      bring_imports "$path"
    fi
  done
}

rm -rf "$build/package" "$zip"
mkdir -p "$stage/platforms" "$stage/styles" "$stage/imageformats" "$stage/meshes" "$stage/cmd"
programs=()
for program in src/assistant/$name.exe src/unitsim/sarn-k7-unitsim.exe src/cli/sarn-k7-update.exe; do
  [ -f "$build/$program" ] && programs+=("$build/$program")
done
[ ${#programs[@]} -gt 0 ] || { echo "error: no programs in $build" >&2; exit 1; }
cp "${programs[@]}" "$stage/"
# Qt loads these from the folders beside the program: the Windows platform plugin (without it no
# window opens), the native style, and the .ico reader for the window icon.
cp "$prefix/plugins/platforms/qwindows.dll" "$stage/platforms/"
cp "$prefix/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
cp "$prefix/plugins/imageformats/qico.dll" "$stage/imageformats/"
for pe in "${programs[@]}" "$stage"/*/*.dll; do bring_imports "$pe"; done
# The folder that goes on PATH holds the launcher alone: it may load no DLL but Windows' own.
launcher=$build/packaging/cmd/sarn-k7-update.exe
[ -f "$launcher" ] || { echo "error: no launcher at $launcher" >&2; exit 1; }
for dll in $($triplet-objdump -p "$launcher" | sed -n 's/^\s*DLL Name: //p'); do
  if find_dll "$dll" >/dev/null; then
    echo "error: the launcher loads $dll, which Windows does not bring: its folder would need it" >&2
    exit 1
  fi
done
cp "$launcher" "$stage/cmd/"
$triplet-strip --strip-unneeded "$stage"/*.exe "$stage"/*.dll "$stage"/*/*.dll "$stage"/cmd/*.exe
cp "$root/src/unitsim/meshes/demo.json" "$stage/meshes/"
cp "$root/packaging/windows/README.txt" "$stage/README.txt"
# The updater's manual as text (the build writes it, running the updater under Wine) and its
# report's schema: its --help names both in the program's folder.
if [ -f "$stage/sarn-k7-update.exe" ]; then
  manual=$build/src/cli/sarn-k7-update-manual.txt
  [ -f "$manual" ] || { echo "error: no manual at $manual (the build writes it)" >&2; exit 1; }
  cp "$manual" "$root/docs/report.schema.json" "$stage/"
fi

(cd "$build/package" && zip -q -r -9 -X "$zip" "$name")
echo "$zip"
