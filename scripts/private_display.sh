# A private X server for the programs that need one when the user has no display (the widget
# tests, the benchmarks' assistant run); sourced by ./test and ./bench.

# Starts Xvfb and exports DISPLAY once the server accepts connections; the server stops when the
# calling shell exits. Returns 1, with the server's last words, when it does not start.
#
# The display number is chosen here, from 99 up, and the server takes its lock file (Xvfb takes
# none when it picks a number itself with -displayfd): the tests that run inside a private network
# namespace reach this server through its socket file, and a server started with -displayfd in
# another namespace (the walks start one) would take the same number and replace that file.
# The server says it is ready by the X servers' own signal: started with SIGUSR1 ignored, it sends
# SIGUSR1 to its parent once it accepts connections.
# -noreset: otherwise the server resets each time its last client leaves and refuses the
# connections that arrive meanwhile, and test processes come and go one after another.
sarn_start_private_display() {
  if ! command -v Xvfb >/dev/null; then
    echo "error: Xvfb is missing (Debian package xvfb)" >&2
    return 1
  fi
  SARN_XVFB_LOG=$(mktemp)
  trap sarn_stop_private_display EXIT
  trap 'SARN_XVFB_READY=1' USR1
  local number tenths
  for number in $(seq 99 199); do
    [ -e "/tmp/.X$number-lock" ] && continue
    SARN_XVFB_READY=0
    (trap '' USR1; exec Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp -noreset \
      >"$SARN_XVFB_LOG" 2>&1) &
    SARN_XVFB_PID=$!
    # Ready, or ended (another server took the number first), within 60 s.
    for ((tenths = 0; tenths < 600; tenths++)); do
      [ "$SARN_XVFB_READY" = 1 ] && break
      kill -0 "$SARN_XVFB_PID" 2>/dev/null || break
      sleep 0.1
    done
    if [ "$SARN_XVFB_READY" = 1 ]; then
      trap - USR1
      export DISPLAY=":$number"
      return 0
    fi
    if kill -0 "$SARN_XVFB_PID" 2>/dev/null; then
      echo "error: Xvfb did not start within 60 s:" >&2
      tail -20 "$SARN_XVFB_LOG" >&2
      return 1
    fi
  done
  echo "error: Xvfb found no free display from :99 to :199:" >&2
  tail -20 "$SARN_XVFB_LOG" >&2
  return 1
}

sarn_stop_private_display() {
  [ -n "${SARN_XVFB_PID:-}" ] && kill "$SARN_XVFB_PID" 2>/dev/null
  [ -n "${SARN_XVFB_LOG:-}" ] && rm -f "$SARN_XVFB_LOG"
  SARN_XVFB_PID=""
  return 0
}
