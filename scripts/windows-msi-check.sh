# The installer's checks under Wine, sourced by scripts/windows-test.sh and run inside its private
# network namespace, in the tests' own Wine prefix (with Wine's server running):
#   check_msi MSI UPGRADE_MSI
# installs MSI silently, checks what it put where (programs, DLLs, plugins, Start-menu shortcut,
# "Apps & features" entry, PATH with no DLL on it, the firewall actions) and starts the installed
# programs; then
# installs UPGRADE_MSI (the same programs under a higher version) over it, refuses MSI as a
# downgrade, and uninstalls, which must leave nothing of the install but a known-hosts store
# that the check put in the user's AppData. Needs from the caller: build, wine_prefix,
# show_login_window (the login window's screenshot check) and start_wine_server.

msi_product_name="Sarn K7 Update Assistant"
msi_uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
msi_environment_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'

# A Windows program of the prefix (msiexec, reg, cmd) or an installed one, bounded; no desktop
# entries on this machine, no DLL folder of the build on Wine's path.
msi_wine() {
  WINEPREFIX=$wine_prefix WINEDEBUG=${msi_winedebug:--all} WINEPATH= QT_PLUGIN_PATH= \
    WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml=" timeout 300 wine "$@"
}

msi_windows_path() {
  local path=${1//\//\\}
  echo "Z:$path"
}

# C:\... of the prefix as a path of this machine.
msi_unix_path() {
  local path=${1#[Cc]:\\}
  echo "$wine_prefix/drive_c/${path//\\//}"
}

msi_fail() {
  echo "error: $*" >&2
  msi_status=1
}

# Runs msiexec silently with a full log: msi_exec LOG ARGS...; prints msiexec's exit status.
# Wine's trace of the processes it starts goes to LOG.processes.
msi_exec() {
  local log=$1
  shift
  local status=0
  msi_winedebug=-all,+process msi_wine msiexec "$@" /qn /l*v "$(msi_windows_path "$log")" \
    >/dev/null 2>"$log.processes" || status=$?
  echo "$status"
}

# The netsh command lines that msiexec started, as Wine traced them: msi_netsh_runs LOG
msi_netsh_runs() {
  grep -a 'CreateProcessInternalW app' "$1.processes" | grep -ai 'netsh' |
    sed 's/.*cmdline L"//; s/"$//; s/\\\\/\\/g; s/\\"/"/g'
}

# A value of every registry key under ROOT (searched whole) whose NAME_VALUE is the product's
# name: msi_registered ROOT NAME_VALUE VALUE, one line per key.
msi_registered() {
  msi_wine reg query "$1" /s 2>/dev/null | tr -d '\r' |
    awk -v name="$msi_product_name" -v name_value="$2" -v value="$3" '
    function flush() { if (mine) print found; mine = 0; found = "" }
    /^HKEY_/ { flush() }
    $1 == name_value { line = $0; sub(/^ *[^ ]+ +REG_[A-Z_]+ +/, "", line); mine = (line == name) }
    $1 == value { found = $0; sub(/^ *[^ ]+ +REG_[A-Z_]+ */, "", found) }
    END { flush() }'
}

# The "Apps & features" entries of the product: one "VERSION" line each.
msi_installed_versions() {
  msi_registered "$msi_uninstall_key" DisplayName DisplayVersion
}

# The system PATH as the registry holds it (what a new command prompt starts with).
msi_system_path() {
  msi_wine reg query "$msi_environment_key" /v PATH 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *PATH *REG_[A-Z_]*SZ *//Ip'
}

check_msi() {
  local msi=$1 upgrade_msi=$2
  local version upgrade_version
  version=$(basename "$msi" | sed -n 's/^sarn-k7-update-assistant-\(.*\)-windows-x64\.msi$/\1/p')
  upgrade_version=$(basename "$upgrade_msi" |
    sed -n 's/^sarn-k7-update-assistant-\(.*\)-windows-x64\.msi$/\1/p')
  local logs=$build/msi-check
  local install_dir="$wine_prefix/drive_c/Program Files/$msi_product_name"
  local windows_install_dir="C:\\Program Files\\$msi_product_name\\"
  local shortcut
  local stage=$build/package/sarn-k7-update-assistant
  local status started=$SECONDS
  msi_status=0
  rm -rf "$logs" && mkdir -p "$logs"

  local path_before
  path_before=$(msi_system_path)

  echo "-- install: msiexec /i $(basename "$msi") /qn"
  status=$(msi_exec "$logs/install.log" /i "$(msi_windows_path "$msi")")
  [ "$status" -eq 0 ] || { msi_fail "msiexec /i ended with status $status (log: $logs/install.log)"; return 1; }
  local file missing=0 count=0
  while read -r file; do
    count=$((count + 1))
    [ -f "$install_dir/$file" ] || { msi_fail "not installed: $file"; missing=$((missing + 1)); }
  done < <(cd "$stage" && find . -type f | sed 's|^\./||')
  echo "installed $((count - missing)) of the $count files of the zip into C:\\Program Files\\$msi_product_name" \
    "(the three programs, the launcher cmd\\sarn-k7-update.exe," \
    "$(find "$stage" -maxdepth 1 -iname '*.dll' | wc -l) DLLs," \
    "$(find "$stage" -mindepth 2 -iname '*.dll' | wc -l) Qt plugins with platforms\\qwindows.dll," \
    "the demo mesh, README.txt)"
  # The shortcut goes where the install resolved ProgramMenuFolder: on Windows, for a
  # per-machine install, the all-users Start menu (C:\ProgramData\...\Start Menu\Programs);
  # Wine's msiexec resolves it to the installing user's Start menu whatever ALLUSERS says.
  local menu
  menu=$(tr -d '\0\r' <"$logs/install.log" | sed -n 's/^Property(S): ProgramMenuFolder = //p' | head -n 1)
  shortcut="$(msi_unix_path "$menu")$msi_product_name.lnk"
  if [ -f "$shortcut" ] &&
    strings "$shortcut" | grep -qxF "$windows_install_dir""sarn-k7-update-assistant.exe"; then
    echo "Start-menu shortcut to the installed assistant: $menu$msi_product_name.lnk" \
      "(Wine's per-user Start menu; Windows takes the all-users one for a per-machine install)"
  else
    msi_fail "no Start-menu shortcut to the installed assistant at $menu$msi_product_name.lnk"
  fi
  local versions
  versions=$(msi_installed_versions)
  local publisher icon
  publisher=$(msi_registered "$msi_uninstall_key" DisplayName Publisher)
  # Apps & features takes the icon that the install registered for the product.
  icon=$(msi_registered 'HKLM\Software\Classes\Installer\Products' ProductName ProductIcon)
  if [ "$versions" = "$version" ] && [ "$publisher" = Sarn ] && [ -n "$icon" ] &&
    cmp -s "$(msi_unix_path "$icon")" "$build/packaging/sarn-k7-update-assistant.ico"; then
    echo "\"Apps & features\": one entry \"$msi_product_name\", version $version, publisher" \
      "$publisher, the program's icon ($icon)"
  else
    msi_fail "\"Apps & features\" should hold one entry of version $version by Sarn with the" \
      "program's icon, holds: version(s) ${versions:-none}, publisher '$publisher', icon '$icon'"
  fi

  # PATH: Wine's msiexec writes the system PATH into the registry, where Windows takes it from
  # for every new command prompt; a new Wine process reads it from there too. It must gain the
  # launcher's folder alone, never the install folder with the DLLs.
  local path launcher_dir="$windows_install_dir""cmd\\"
  path=$(msi_system_path)
  if [[ ";$path;" == *";$launcher_dir;"* ]] && [[ ";$path;" != *";$windows_install_dir;"* ]]; then
    echo "system PATH (registry) ends with: ...;$launcher_dir (not the install folder itself)"
  else
    msi_fail "the system PATH should hold $launcher_dir and not $windows_install_dir: $path"
  fi
  # Every folder that the install put on PATH holds what a person types and no DLL, which
  # other programs that search PATH for theirs would load.
  local entry added=0
  while IFS= read -r entry; do
    [ -n "$entry" ] || continue
    [[ ";$path_before;" == *";$entry;"* ]] && continue
    added=$((added + 1))
    local held
    held=$(cd "$(msi_unix_path "$entry")" 2>/dev/null && find . -mindepth 1 | sed 's|^\./||' | sort)
    if [ "$held" = sarn-k7-update.exe ]; then
      echo "the PATH folder $entry holds sarn-k7-update.exe alone, no DLL"
    else
      msi_fail "the PATH folder $entry should hold sarn-k7-update.exe alone, holds:" \
        "$(echo ${held:-nothing})"
    fi
  done < <(tr ';' '\n' <<<"$path")
  [ "$added" -eq 1 ] || msi_fail "the install should add one folder to PATH, added $added"
  # A new process finds the updater by its bare name through that PATH: the launcher, which
  # starts the installed updater. (Wine's cmd.exe cannot show it: run from cmd /c, the updater
  # is never started and cmd ends with status 0 in silence; so Wine's loader, which searches the
  # same PATH, starts it, from a folder without it.)
  local printed
  printed=$(cd "$logs" && msi_wine sarn-k7-update.exe --version 2>/dev/null | tr -d '\r' || true)
  if [ "$printed" = "sarn-k7-update $version" ]; then
    echo "a new process finds 'sarn-k7-update.exe' on that PATH; --version prints: $printed"
  else
    msi_fail "'sarn-k7-update.exe --version' by PATH printed '$printed', not 'sarn-k7-update $version'"
  fi
  local by_path=0
  (cd "$logs" && msi_wine sarn-k7-update.exe --no-such-option >/dev/null 2>&1) || by_path=$?
  if [ "$by_path" -eq 64 ]; then
    echo "and ends with the updater's status: 'sarn-k7-update.exe --no-such-option' by PATH: $by_path"
  else
    msi_fail "'sarn-k7-update.exe --no-such-option' by PATH ended with $by_path, not the updater's 64"
  fi
  printed=$(msi_wine "$install_dir/sarn-k7-update.exe" --version 2>/dev/null | tr -d '\r' || true)
  if [ "$printed" = "sarn-k7-update $version" ]; then
    echo "the installed updater prints the package's version: $printed"
  else
    msi_fail "the installed sarn-k7-update.exe --version printed '$printed', not 'sarn-k7-update $version'"
  fi

  # The firewall rules: netsh under Wine is a stub that changes nothing, so the check shows the
  # package's actions and the command lines that msiexec started them with.
  echo "firewall actions in the package (msiinfo export CustomAction):"
  msiinfo export "$msi" CustomAction | tail -n +4 | grep -i firewall | sed 's/^/  /'
  local runs
  runs=$(msi_netsh_runs "$logs/install.log")
  # Each rule for the private and domain networks only, never a public one.
  if [ "$(grep -c 'add rule' <<<"$runs")" -eq 2 ] && grep -q 'delete rule' <<<"$runs" &&
    grep -qF "program=\"$windows_install_dir""sarn-k7-update-assistant.exe\"" <<<"$runs" &&
    [ "$(grep 'add rule' <<<"$runs" | grep -c ' profile=private,domain ')" -eq 2 ]; then
    echo "msiexec started (Wine's netsh.exe is a stub: it changes nothing, so no rule can be listed):"
    sed 's/^/  /' <<<"$runs"
  else
    msi_fail "msiexec did not start the firewall commands; it started: ${runs:-none}"
  fi

  echo "-- the installed assistant"
  show_login_window "$install_dir/sarn-k7-update-assistant.exe" "$build/msi-login-window.png" \
    "$logs/assistant.log" "the installed assistant (C:\\Program Files\\$msi_product_name)" ||
    msi_fail "the installed assistant showed no window (log: $logs/assistant.log)"
  start_wine_server  # the window's check stopped it

  echo "-- upgrade: msiexec /i $(basename "$upgrade_msi") /qn"
  status=$(msi_exec "$logs/upgrade.log" /i "$(msi_windows_path "$upgrade_msi")")
  [ "$status" -eq 0 ] || msi_fail "the upgrade ended with status $status (log: $logs/upgrade.log)"
  versions=$(msi_installed_versions)
  if [ "$versions" = "$upgrade_version" ]; then
    echo "\"Apps & features\": one entry, version $upgrade_version (it replaced $version)"
  else
    msi_fail "after the upgrade \"Apps & features\" should hold one entry of version" \
      "$upgrade_version, holds: $(echo $versions)"
  fi
  [ -f "$install_dir/sarn-k7-update-assistant.exe" ] || msi_fail "the upgrade left no assistant"
  # The older version's uninstall keeps the rules (its delete waits for UPGRADINGPRODUCTCODE to
  # be unset), and the newer version renews them: the rules stand after the upgrade.
  local removal
  removal=$(grep -a 'CreateProcessInternalW app' "$logs/upgrade.log.processes" |
    grep -o 'msiexec /qn /i {[^}]*} REMOVE=ALL' | head -n 1 || true)
  runs=$(msi_netsh_runs "$logs/upgrade.log" | sed -n 's/^.* firewall \(add\|delete\) rule.*/\1/p' | tr '\n' ' ')
  if [ "$runs" = "delete add add " ]; then
    echo "firewall rules renewed once (netsh: $runs)"
  elif [ "$runs" = "delete delete add add " ] && [ -n "$removal" ]; then
    echo "firewall rules renewed (netsh: $runs): Wine removes the older version with" \
      "'$removal', without the UPGRADINGPRODUCTCODE that Windows passes, so that uninstall" \
      "deletes the rules as well before the newer version adds them"
  else
    msi_fail "the upgrade should end with the rules deleted once and added twice; netsh ran: ${runs:-nothing}"
  fi

  # A refused downgrade: Wine's msiexec ends with Windows' 1603 (fatal error), of which the exit
  # status keeps the low 8 bits (67), and logs the failed launch condition without its message,
  # which the package's LaunchCondition table holds.
  echo "-- downgrade: msiexec /i $(basename "$msi") /qn"
  status=$(msi_exec "$logs/downgrade.log" /i "$(msi_windows_path "$msi")")
  if [ "$status" -ne 0 ] && tr -d '\0\r' <"$logs/downgrade.log" |
    grep -q 'LaunchConditions. Return value 0'; then
    echo "refused with status $status at LaunchConditions, whose message is:" \
      "$(msiinfo export "$msi" LaunchCondition | tail -n +4 | grep WIX_DOWNGRADE_DETECTED | cut -f2)"
  else
    msi_fail "the downgrade was not refused (status $status, log: $logs/downgrade.log)"
  fi
  versions=$(msi_installed_versions)
  [ "$versions" = "$upgrade_version" ] || msi_fail "the refused downgrade changed the entries: $(echo $versions)"

  # The user's own data, which no uninstall may touch.
  local appdata="" dir
  for dir in "$wine_prefix"/drive_c/users/*/AppData/Roaming; do
    [[ $dir == */users/Public/* ]] || appdata=$dir
  done
  local known_hosts=$appdata/sarn-k7-update-assistant/known_hosts
  mkdir -p "$(dirname "$known_hosts")"
  local marker="[192.0.2.7]:22 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMsiCheckKeptByTheUninstall"
  printf '%s\n' "$marker" >"$known_hosts"

  echo "-- uninstall: msiexec /x $(basename "$upgrade_msi") /qn"
  status=$(msi_exec "$logs/uninstall.log" /x "$(msi_windows_path "$upgrade_msi")")
  [ "$status" -eq 0 ] || msi_fail "msiexec /x ended with status $status (log: $logs/uninstall.log)"
  local left
  left=$(find "$install_dir" -type f 2>/dev/null | wc -l)
  if [ "$left" -eq 0 ] && [ ! -e "$shortcut" ]; then
    echo "no program file left ($([ -d "$install_dir" ] && echo "an empty folder" || echo "no folder")" \
      "in Program Files), no Start-menu shortcut"
  else
    msi_fail "the uninstall left $left file(s) in $install_dir$([ -e "$shortcut" ] && echo " and the shortcut")"
  fi
  path=$(msi_system_path)
  if [[ ";$path;" == *";$launcher_dir;"* ]]; then
    msi_fail "the system PATH still holds $launcher_dir: $path"
  else
    echo "system PATH (registry) without the launcher's folder: $path"
    # Wine's msiexec leaves the entry's ';' behind (Windows removes it with the entry): the
    # prefix gets its PATH back, so that runs do not pile them up.
    if [ "$path" != "$path_before" ] && [ "${path//;/}" = "${path_before//;/}" ]; then
      msi_wine reg add "$msi_environment_key" /v PATH /t REG_EXPAND_SZ /d "$path_before" /f \
        >/dev/null 2>&1 || true
    fi
  fi
  if (cd "$logs" && msi_wine sarn-k7-update.exe --version >/dev/null 2>&1); then
    msi_fail "a new process still finds sarn-k7-update.exe after the uninstall"
  fi
  versions=$(msi_installed_versions)
  if [ -z "$versions" ]; then
    echo "no \"Apps & features\" entry, and no new process finds sarn-k7-update.exe"
  else
    msi_fail "\"Apps & features\" still lists: $(echo $versions)"
  fi
  runs=$(msi_netsh_runs "$logs/uninstall.log")
  if grep -q 'delete rule name="Sarn K7 Update Assistant"' <<<"$runs" && ! grep -q 'add rule' <<<"$runs"; then
    echo "msiexec started: $runs"
  else
    msi_fail "the uninstall did not delete the firewall rules (only): ${runs:-nothing started}"
  fi
  if [ "$(cat "$known_hosts" 2>/dev/null)" = "$marker" ]; then
    echo "the known-hosts store in AppData is kept: ${known_hosts#"$wine_prefix/drive_c/"}"
  else
    msi_fail "the uninstall removed or changed the known-hosts store $known_hosts"
  fi
  rm -rf "$(dirname "$known_hosts")"
  echo "installer checks: $((SECONDS - started)) s"
  return $msi_status
}
