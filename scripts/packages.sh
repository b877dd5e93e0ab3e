# Debian packages that the build and the demo need; sourced by ./test and ./run. None of them
# starts or enables a system service.
SARN_PACKAGES=(
  build-essential cmake pkg-config
  qtbase5-dev qtbase5-dev-tools libqt5test5
  libssh-dev libssl-dev zlib1g-dev
  # the reader of the units' JSON replies (header-only; the Windows cross build takes it too)
  nlohmann-json3-dev
  googletest libgtest-dev
  xvfb xauth x11-utils fonts-dejavu-core xdotool desktop-file-utils fonts-liberation
  iproute2 util-linux python3
)

# What only the tests add (./test), each group with what needs it.
SARN_TEST_PACKAGES=(
  # the OpenSSH tools, and openssl for the interoperation tests' password hashes
  openssh-client openssl
  # the widget tests' private session bus
  dbus-daemon
  # the updater's runs on a terminal, and groff-base to render its manual page (the test renders
  # it with man when man-db is there; man-db itself is not installed, as it brings a system
  # service, the nightly index of the manual pages)
  tmux groff-base
  # the Ansible collection's tests, and the tools of its checks (ansible-test sanity runs with
  # these in place of the versions it would fetch; ansible-lint)
  ansible-core python3-pytest ansible-lint yamllint pylint pycodestyle python3-voluptuous
  # the core dump that the updater's test takes after a run, to look for the password in it
  gdb
  # OCR that reads the login window's failure display; the accessibility bus (on a private
  # session bus of the test's own, never the desktop's) and its Python client, which the
  # accessibility test reads the assistant through
  tesseract-ocr dbus-bin at-spi2-core python3-pyatspi
)

# The SSH servers that the interoperation tests run are never installed: installing
# openssh-server would enable sshd as a system service. sarn_fetch_test_ssh_servers unpacks their
# packages into a build tree instead, and installs only the libraries that they link against.
SARN_TEST_SSH_SERVERS=(openssh-server dropbear-bin)

# What the Windows build and its tests add (./test --windows only): Debian's mingw-w64 cross
# compiler with POSIX threads, Debian's zlib built for mingw, Wine to run the tests and the
# assistant, the tools that screenshot it and pack the zip, and msitools' wixl and msiinfo, which
# build the MSI from its WiX source and show its tables; tmux, the terminal on which Ctrl-C is typed
# to the updater's PATH launcher.
# wine64-preloader is only suggested by wine64, but without it Wine reserves the Windows address
# ranges after the Linux loader has placed the program at random: about one start in 1,600
# then finds its shared user data page taken and ends at once with status 1, silently.
SARN_WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine64 wine64-preloader wine xvfb xauth xdotool imagemagick zip unzip xz-utils
  wixl msitools tmux
)

# Installs only the packages that are missing (apt-get update first); needs root or sudo.
sarn_install_packages() {
  local missing=()
  local pkg
  for pkg in "${SARN_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing Debian packages: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null; then sudo=(sudo); else
      echo "error: need root (or sudo) to install: ${missing[*]}" >&2; return 1
    fi
  fi
  "${sudo[@]}" apt-get update
  # No package here should start a system service; should one try all the same, policy-rc.d
  # refuses every start while we install.
  local policy=/usr/sbin/policy-rc.d
  local own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    own_policy=1
  fi
  local rc=0
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" || rc=$?
  [ $own_policy -eq 1 ] && "${sudo[@]}" rm -f "$policy"
  return $rc
}

# Configures and builds one build tree: sarn_build <dir> [cmake options...]
sarn_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

# Configures one build tree and builds only the named targets: sarn_build_targets <dir> <target>...
sarn_build_targets() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$dir" -j "$(nproc)" --target "$@"
}

# Unpacks the test SSH servers into <build dir>/test-ssh-servers (once), where the interoperation
# tests look first: sarn_fetch_test_ssh_servers <build dir>. Nothing is installed but libraries;
# without a download the tests that need a server skip.
sarn_fetch_test_ssh_servers() {
  local root=$1/test-ssh-servers
  [ -x "$root/usr/sbin/sshd" ] && [ -x "$root/usr/sbin/dropbear" ] && return 0
  local debs
  debs=$(mktemp -d)
  if ! (cd "$debs" && apt-get download "${SARN_TEST_SSH_SERVERS[@]}" >/dev/null 2>&1); then
    echo "warning: cannot download ${SARN_TEST_SSH_SERVERS[*]}: the SSH interoperation" \
      "tests will skip" >&2
    rm -rf "$debs"
    return 0
  fi
  local libs=() deb dep
  mkdir -p "$root"
  for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$root"
    # The first choice of each dependency that is a shared library (PAM's configuration aside).
    while read -r dep; do
      case "$dep" in libpam-*) ;; lib*|zlib*) libs+=("$dep") ;; esac
    done < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/ //g')
  done
  rm -rf "$debs"
  sarn_install_packages "${libs[@]}"
}
