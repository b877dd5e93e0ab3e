# A private D-Bus session bus for the programs that the tests start, so that what they see of
# D-Bus never depends on the desktop of the machine: without one, libdbus would start a bus of
# its own through the X server wherever dbus-x11 is installed, and Qt would reach whatever
# services (the accessibility bus among them) that machine activates. Sourced by ./test.
#
# The bus offers no services (no service folders, so nothing is ever activated) and listens on a
# socket file, not an abstract socket: the tests that run inside a private network namespace
# reach it through the file, as they reach the private X server.
sarn_start_private_session_bus() {
  if ! command -v dbus-daemon >/dev/null; then
    echo "error: dbus-daemon is missing (Debian package dbus-daemon)" >&2
    return 1
  fi
  SARN_BUS_DIR=$(mktemp -d "${TMPDIR:-/tmp}/sarn-bus.XXXXXX")
  cat >"$SARN_BUS_DIR/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$SARN_BUS_DIR</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  local out
  if ! out=$(dbus-daemon --config-file="$SARN_BUS_DIR/session.conf" --fork --print-address=1 \
      --print-pid=1 </dev/null 2>"$SARN_BUS_DIR/daemon.log"); then
    echo "error: the private session bus did not start:" >&2
    cat "$SARN_BUS_DIR/daemon.log" >&2
    return 1
  fi
  export DBUS_SESSION_BUS_ADDRESS
  DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$out")
  SARN_BUS_PID=$(sed -n 2p <<<"$out")
  # A runtime folder of the run's own, as a desktop session gives one (Qt warns without it).
  export XDG_RUNTIME_DIR=$SARN_BUS_DIR/runtime
  mkdir -m 700 "$XDG_RUNTIME_DIR"
}

sarn_stop_private_session_bus() {
  [ -n "${SARN_BUS_PID:-}" ] && kill "$SARN_BUS_PID" 2>/dev/null
  [ -n "${SARN_BUS_DIR:-}" ] && rm -rf "$SARN_BUS_DIR"
  SARN_BUS_PID=""
  return 0
}
