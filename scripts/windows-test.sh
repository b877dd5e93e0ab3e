#!/usr/bin/env bash
# ./test --windows: cross-builds the project for x86_64 Windows (build-windows/) and runs its
# tests under Wine, then packs the zip and starts the packed assistant under Wine on a private X
# server, with a screenshot of its login window (build-windows/login-window.png), and walks it
# through the demo as ./run demo --headless does, against the (Linux) simulated mesh: the
# per-unit table, and a screenshot of every page in build-windows/walk/shots/. Then the packed
# command-line updater updates the same mesh as ./run demo --cli does (build-windows/cli-demo/).
# Last, the installer (sarn-k7-update-assistant-<version>-windows-x64.msi, packed beside the zip)
# is installed, upgraded and uninstalled silently (scripts/windows-msi-check.sh).
#
# Everything that runs under Wine runs inside a private network namespace (unshare -rn, only a
# loopback interface): Wine makes its sockets in its own server process, and nothing here may
# reach a real network, not even the assistant's discovery broadcast. Every Wine run is bounded
# by a time-out.
#
# Exit status 3: no Windows dependency archive (see scripts/windows-deps.sh); nothing was run.
# Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-windows
wine_prefix=$build/wine-tests
# The Linux build with the walk and the simulated mesh: the normal preset's, unless named.
linux_build=${SARN_LINUX_BUILD:-$root/build}

# Tests that cannot run under Wine, each with the reason; they are left out by name and listed
# before the run. (Tests that need Linux itself skip themselves and say why.)
SKIPPED_LABELS=(
  "e2e|they drive the Linux programs; the walk with the Windows assistant runs below instead"
)
SKIPPED_TESTS=(
  "KnownHostsStore.ForgetRemovesOnlyTheNamedEntry|Windows files have no POSIX permission bits: Qt reports every file readable by group and others"
  "QrxSsh.FirstKeyIsRecordedInAnOwnerOnlyStore|Windows files have no POSIX permission bits: Qt reports every file readable by group and others"
  "Texts/DropPath.DecodedLocalPath/posix_keeps_drive_like_folder|Qt on Windows reads file:///C:/ as the drive path itself, so the POSIX row cannot keep its slash"
  "Forms.EveryTextFitsItsWidgetInTheFontItIsDrawnWith|Wine draws the forms' Arial with Liberation Sans through its own font engine, 1 to 5 pixels wider than on Linux; it needs a real Windows and its Arial"
  "PageLayout.NoTwoTextsOverlapAndNoButtonHidesText|Wine's stand-in for Arial is 1 to 5 pixels wider than Arial, so the places measured against it are not the program's; the layout is measured on the Linux build, whose Liberation Sans has Arial's metrics"
  "CliUsage.ManualPageAndCompletionAgreeWithTheHelp|the manual page and the completion are made by running the program at build time, which the cross build cannot do; the three are compared on the Linux build"
  "CliForget.RemovesWhatTheStoreNamesAndSaysWhenNothingWas|the test writes the store where the Linux program keeps it (XDG_DATA_HOME); the Windows program keeps it under %APPDATA%"
  "Collect\.[A-Za-z]*|Wine sends every datagram of a socket bound to a loopback address from 127.0.0.1, so the scripted units, each answering from the loopback address its reply names, are skipped by the sender check; the discovery itself is shown under Wine by the walk and the command-line demo below"
  "FindMasterDatagrams\.[A-Za-z]*|the same: Wine's loopback datagrams all come from 127.0.0.1"
  "Rows/FindMaster\.[A-Za-z]*/[a-z0-9_]*|the same: Wine's loopback datagrams all come from 127.0.0.1"
  "DiscoveryRunLimit\.[A-Za-z]*|the same: Wine's loopback datagrams all come from 127.0.0.1"
  "QsnClientRequests\.[A-Za-z]*|the same: Wine's loopback datagrams all come from 127.0.0.1"
  "RepliesFromTheirSender\.[A-Za-z]*|the same: Wine's loopback datagrams all come from 127.0.0.1"
  "PathLauncher.AtCtrlBreakEndsWithTheProgramsStatus|Wine gives a process that ctest starts no console that takes control events: AllocConsole succeeds, but GenerateConsoleCtrlEvent then fails with ERROR_INVALID_HANDLE; Ctrl-C typed on a terminal reaches the launcher below instead"
  "PageLayout.LinkCaptionsAreDrawnWhereMeasured|Wine's stand-in for Arial is 1 to 5 pixels wider than Arial; the captions are measured on the Linux build, whose Liberation Sans has Arial's metrics"
)

# The part that runs inside the private network namespace: Wine's own server starts here.
in_private_network() {
  ip link set lo up
  ip route add default dev lo  # the discovery broadcast goes to the simulated mesh on loopback
  export SARN_WINEPREFIX=$wine_prefix
  local run=("$build/wine-run")
  local status=0

  echo "== Wine prefix =="
  mkdir -p "$wine_prefix"
  WINEPREFIX=$wine_prefix timeout 60 wineserver -k 2>/dev/null || true
  : >"$build/wineserver.log"
  start_wine_server
  timeout 300 "${run[@]}" wineboot --init >/dev/null 2>&1 || {
    echo "error: wineboot did not finish within 5 minutes" >&2
    return 1
  }
  # The forms ask for Arial, which Wine lacks: Wine shows Liberation Sans, which has Arial's
  # metrics (as fontconfig does on Linux), under Arial's name.
  timeout 120 "${run[@]}" reg add 'HKCU\Software\Wine\Fonts\Replacements' \
    /v Arial /t REG_SZ /d 'Liberation Sans' /f >/dev/null 2>&1 || true

  echo "== tests under Wine (left out: ${#SKIPPED_LABELS[@]} label(s), ${#SKIPPED_TESTS[@]} tests) =="
  local entry exclude=() labels=()
  for entry in "${SKIPPED_LABELS[@]}"; do
    echo "  left out: every $(cut -d'|' -f1 <<<"$entry") test: $(cut -d'|' -f2- <<<"$entry")"
    labels+=("$(cut -d'|' -f1 <<<"$entry")")
  done
  for entry in "${SKIPPED_TESTS[@]}"; do
    echo "  left out: $(cut -d'|' -f1 <<<"$entry"): $(cut -d'|' -f2- <<<"$entry")"
    exclude+=("$(cut -d'|' -f1 <<<"$entry")")
  done
  local ctest=(ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
    -LE "^($(IFS='|'; echo "${labels[*]}"))$")
  if [ ${#exclude[@]} -gt 0 ]; then
    ctest+=(-E "^($(IFS='|'; echo "${exclude[*]}"))( |$)")
  fi
  # The widget tests show their windows on a private X server, through Qt's Windows plugin.
  start_display || return 1
  DISPLAY=:$display timeout 2400 "${ctest[@]}" "$@" || status=1
  stop_display
  if [ -s "$build/wineserver.log" ]; then
    echo "Wine's server said (build-windows/wineserver.log):"
    tail -20 "$build/wineserver.log"
  fi

  echo "== the PATH launcher at Ctrl-C on a terminal =="
  launcher_ctrl_c || status=1

  echo "== the packed assistant =="
  check_package || status=1

  echo "== the demo walk with the packed assistant =="
  start_wine_server  # the packed assistant's check stopped it
  walk_demo || status=1

  echo "== the command-line demo with the packed updater =="
  cli_demo || status=1

  # Last: it installs into the prefix and uninstalls again.
  echo "== the installer: install, upgrade, downgrade, uninstall =="
  check_msi "$build/$(cat "$build/msi-name")" "$(cat "$build/msi-upgrade-path")" || status=1

  WINEPREFIX=$wine_prefix timeout 60 wineserver -k 2>/dev/null || true
  return $status
}

# Wine's server, started once for a stretch of runs: every Wine process attaches to it instead of
# starting (and waiting out) a server of its own. What it says of its clients (a protocol error
# ends one with status 1) is kept in build-windows/wineserver.log.
start_wine_server() {
  WINEPREFIX=$wine_prefix wineserver -p </dev/null >/dev/null 2>>"$build/wineserver.log"
}

# The updater's PATH launcher (cmd\sarn-k7-update.exe) started from a terminal, with the tests'
# stand-in as the program above it, and Ctrl-C typed there: Wine's console turns the terminal's
# Ctrl-C into CTRL_C_EVENT for each process on it. The stand-in answers with the status it is
# given (42); a launcher that ended at Ctrl-C itself would end with another, and take the
# stand-in with it before it could answer.
launcher_ctrl_c() {
  local dir=$build/launcher-ctrl-c
  local top="$dir/Sarn K7 Update Assistant"
  rm -rf "$dir" && mkdir -p "$top/cmd"
  cp "$build/packaging/cmd/sarn-k7-update.exe" "$top/cmd/"
  cp "$build/tests/packaging/launcher_stand_in.exe" "$top/sarn-k7-update.exe"
  # The shell waits on at Ctrl-C for the status; --foreground keeps Wine in the terminal's
  # foreground, where Ctrl-C reaches it.
  printf '%s\n' '#!/bin/bash' 'trap true INT' \
    "export WINEPREFIX='$wine_prefix' WINEDEBUG=-all WINEPATH= SARN_STAND_IN_EXIT=42" \
    "timeout --foreground 120 wine '$top/cmd/sarn-k7-update.exe' 'an argument'" \
    "echo \$? >'$dir/status'" >"$dir/run"
  chmod +x "$dir/run"
  local tmux=(tmux -L "sarn-launcher-$$")
  "${tmux[@]}" new-session -d -x 100 -y 20 "$dir/run" \; set-option remain-on-exit on
  local i screen=""
  for i in $(seq 120); do
    screen=$("${tmux[@]}" capture-pane -p 2>/dev/null || true)
    grep -q '^pid:' <<<"$screen" && break
    sleep 0.5
  done
  local result=1
  if grep -q '^pid:' <<<"$screen"; then
    "${tmux[@]}" send-keys C-c
    for i in $(seq 120); do
      [ -s "$dir/status" ] && break
      sleep 0.5
    done
    screen=$("${tmux[@]}" capture-pane -p 2>/dev/null || true)
    if [ "$(cat "$dir/status" 2>/dev/null)" = 42 ] && grep -q '^interrupted' <<<"$screen"; then
      echo "at Ctrl-C the program answered ('interrupted') and the launcher ended with its status, 42"
      result=0
    else
      echo "error: at Ctrl-C the launcher ended with '$(cat "$dir/status" 2>/dev/null)'," \
        "not the program's 42; the terminal showed:" >&2
      grep -v '^$' <<<"$screen" >&2
    fi
  else
    echo "error: the launcher's program did not start within a minute; the terminal showed:" >&2
    grep -v '^$' <<<"$screen" >&2
  fi
  "${tmux[@]}" kill-server 2>/dev/null || true
  return $result
}

# A private X server (the display number chosen by lock file, as for ./test, so that it can
# never take over the user's own display from inside the private network); sets display.
source "$root/scripts/private_display.sh"
source "$root/scripts/windows-msi-check.sh"
display=""
start_display() {
  sarn_start_private_display || return 1
  display=${DISPLAY#:}
}
stop_display() {
  sarn_stop_private_display
}

# Starts a Windows program (the assistant) under Wine with no DLL folder on Wine's path, so that
# it must find everything beside itself, and screenshots its login window; stops Wine's server
# and the display after. show_login_window EXE PNG LOG WHAT
show_login_window() {
  local exe=$1 png=$2 log=$3 what=$4
  # Wine draws every window through the desktop process of its running server, which takes its
  # display when it starts: a server that an earlier program without a display started (msiexec,
  # wineboot) would leave this window with no display at all. So a fresh server here.
  WINEPREFIX=$wine_prefix timeout 60 wineserver -k 2>/dev/null || true
  start_display || return 1
  DISPLAY=:$display WINEPREFIX=$wine_prefix WINEDEBUG=-all WINEPATH= QT_PLUGIN_PATH= \
    WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml=" \
    timeout 180 wine "$exe" >"$log" 2>&1 &
  local assistant=$!
  local shown=1 window=""
  for _ in $(seq 120); do
    window=$(DISPLAY=:$display xdotool search --name "Sarn K7 Update Assistant" 2>/dev/null |
      head -n 1 || true)
    if [ -n "$window" ]; then
      shown=0
      break
    fi
    kill -0 "$assistant" 2>/dev/null || break
    sleep 1
  done
  if [ $shown -eq 0 ]; then
    # Taken once painted: more colours than a bare background has (Wine paints late).
    local colours=0
    for _ in $(seq 60); do
      DISPLAY=:$display import -window "$window" "$png" 2>/dev/null || true
      colours=$(identify -format %k "$png" 2>/dev/null || echo 0)
      [ "${colours:-0}" -gt 16 ] && break
      sleep 0.5
    done
    echo "$what started and shows its login window: ${png#"$root/"}"
  else
    echo "error: $what showed no window; its output:" >&2
    cat "$log" >&2
  fi
  kill "$assistant" 2>/dev/null || true
  WINEPREFIX=$wine_prefix timeout 60 wineserver -k 2>/dev/null || true
  wait "$assistant" 2>/dev/null || true
  stop_display
  return $shown
}

# Unpacks the zip into an empty folder and starts the assistant from there: its login window
# must show.
check_package() {
  local zip=$build/sarn-k7-update-assistant-windows-x64.zip
  local unpacked=$build/zip-check
  rm -rf "$unpacked" && mkdir -p "$unpacked"
  unzip -q "$zip" -d "$unpacked"
  show_login_window "$unpacked/sarn-k7-update-assistant/sarn-k7-update-assistant.exe" \
    "$build/login-window.png" "$build/zip-check.log" "the assistant from the unpacked zip"
}

# An OpenSSL configuration, named by OPENSSL_CONF in the packed programs' runs below, that
# activates a marker library (the test build's, which writes "<its path>.loaded.<process id>"
# when a process loads it):
# the programs must never read it. plant_openssl_config prints the variable's value.
planted=$wine_prefix/drive_c/sarn-planted-openssl
plant_openssl_config() {
  rm -rf "$planted" && mkdir -p "$planted"
  cp "$build/tests/hardening/sarn_marker_module.dll" "$planted/"
  printf '%s\n' 'openssl_conf = init' '[init]' 'providers = providers' '[providers]' \
    'marker = marker' 'default = default_sect' '[marker]' \
    'module = C:/sarn-planted-openssl/sarn_marker_module.dll' 'activate = 1' \
    '[default_sect]' 'activate = 1' >"$planted/openssl.cnf"
  echo 'C:\sarn-planted-openssl\openssl.cnf'
}
check_openssl_config_unread() {
  if compgen -G "$planted/sarn_marker_module.dll.loaded.*" >/dev/null; then
    echo "error: $1 loaded the library that a planted OpenSSL configuration names" >&2
    return 1
  fi
  echo "$1 read no planted OpenSSL configuration (OPENSSL_CONF)"
}

# The headless demo walk (the Linux walk and simulator) with the packed assistant under Wine,
# which sees this machine's files on drive Z:. Without --restart: on Windows "Update Again" starts
# a new process and ends the old one, which a walk that follows one process cannot see.
walk_demo() {
  local assistant=$build/walk-assistant conf
  conf=$(plant_openssl_config)
  printf '%s\n' '#!/bin/sh' \
    "export WINEPREFIX='$wine_prefix' WINEDEBUG=-all WINEPATH= QT_PLUGIN_PATH= OPENSSL_CONF='$conf'" \
    "exec wine '$build/zip-check/sarn-k7-update-assistant/sarn-k7-update-assistant.exe' \"\$@\"" \
    >"$assistant"
  chmod +x "$assistant"
  # A fresh known-hosts store: the walk's units have new host keys.
  rm -rf "$wine_prefix"/drive_c/users/*/AppData/Roaming/sarn-k7-update-assistant
  timeout 900 "$linux_build/tests/e2e/walk/sarn-k7-walk" --assistant "$assistant" \
    --unitsim "$linux_build/src/unitsim/sarn-k7-unitsim" --mesh "$root/src/unitsim/meshes/demo.json" \
    --out "$build/walk" --windows-drive Z: || return 1
  check_openssl_config_unread "the packed assistant"
}

# The command-line demo (scan, then update with the password on standard input, a JSON report
# and the reboot watch, every outcome checked against what the unit stored) with the packed
# sarn-k7-update.exe under Wine and the Linux simulated mesh, in this private network.
cli_demo() {
  local cli=$build/cli-demo-updater conf
  conf=$(plant_openssl_config)
  printf '%s\n' '#!/bin/sh' \
    "export WINEPREFIX='$wine_prefix' WINEDEBUG=-all WINEPATH= QT_PLUGIN_PATH= OPENSSL_CONF='$conf'" \
    "exec wine '$build/zip-check/sarn-k7-update-assistant/sarn-k7-update.exe' \"\$@\"" \
    >"$cli"
  chmod +x "$cli"
  # A fresh known-hosts store (shared with the assistant): this mesh's units have new host keys.
  rm -rf "$wine_prefix"/drive_c/users/*/AppData/Roaming/sarn-k7-update-assistant
  rm -rf "$build/cli-demo"
  SARN_DEMO_IN_PRIVATE_NETWORK=1 timeout 600 "$root/scripts/demo-cli.sh" "$cli" \
    "$linux_build/src/unitsim/sarn-k7-unitsim" "$build/cli-demo" || return 1
  check_openssl_config_unread "the packed updater"
}

if [ "${1:-}" = --in-private-network ]; then
  shift
  in_private_network "$@"
  exit $?
fi

source scripts/packages.sh
sarn_install_packages "${SARN_WINDOWS_PACKAGES[@]}"

deps_status=0
prefix=$(scripts/windows-deps.sh) || deps_status=$?
prefix=$(tail -n 1 <<<"$prefix")
if [ "$deps_status" -eq 3 ]; then
  exit 3
elif [ "$deps_status" -ne 0 ] || [ ! -d "$prefix" ]; then
  echo "error: the Windows dependencies are not ready" >&2
  exit 1
fi

echo "== cross build (build-windows) =="
start=$SECONDS
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"
echo "cross build: $((SECONDS - start)) s"

zip=$(scripts/windows-package.sh "$build" "$prefix" | tail -n 1)
echo "packed $zip ($(du -k "$zip" | cut -f1) KiB)"

# Every program and DLL packed keeps the PE hardening flags: ASLR with a 64-bit address space
# (DYNAMIC_BASE, HIGH_ENTROPY_VA) and no code run from data pages (NX_COMPAT).
echo "== PE hardening of the packed files =="
pe_status=0
while IFS= read -r -d '' pe; do
  flags=$(x86_64-w64-mingw32-objdump -p "$pe" | sed -n '/^DllCharacteristics/,/^[A-Z]/p')
  for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
    if ! grep -qw "$flag" <<<"$flags"; then
      echo "error: ${pe#"$build/"} lacks $flag" >&2
      pe_status=1
    fi
  done
done < <(find "$build/package" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
[ $pe_status -eq 0 ] || exit 1
echo "every packed .exe and .dll has DYNAMIC_BASE, HIGH_ENTROPY_VA and NX_COMPAT"

# The installer, and for its upgrade check the same programs packed under the next patch
# version (a package only the check uses, kept apart from the real one).
msi=$(scripts/windows-msi.sh "$build" | tail -n 1)
echo "packed $msi ($(du -k "$msi" | cut -f1) KiB)"
basename "$msi" >"$build/msi-name"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
next_version=${version%.*}.$((${version##*.} + 1))
scripts/windows-msi.sh "$build" "$next_version" "$build/msi-upgrade-package" | tail -n 1 \
  >"$build/msi-upgrade-path"

if [ -z "${SARN_LINUX_BUILD:-}" ]; then
  echo "== the walk and the simulated mesh (build/) =="
  cmake --preset normal >/dev/null
  cmake --build --preset normal -j "$(nproc)" --target sarn-k7-walk sarn-k7-unitsim
fi

exec unshare -rn "$0" --in-private-network "$@"
