# Debian packages that the build, the tests and the demo need; sourced by ./test and ./run.
SARN_PACKAGES=(
  build-essential cmake pkg-config
  qtbase5-dev qtbase5-dev-tools libqt5test5
  libssh-dev zlib1g-dev
  googletest libgtest-dev
  xvfb xauth x11-utils fonts-dejavu-core xdotool desktop-file-utils fonts-liberation
  iproute2 util-linux python3
  openssh-server openssh-client dropbear-bin openssl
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
  # The SSH servers are installed for the interoperation tests only: keep their packages from
  # starting a system service (policy-rc.d refuses every start while we install).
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
