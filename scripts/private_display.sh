# A private X server for the programs that need one when the user has no display (the widget
# tests, the benchmarks' assistant run); sourced by ./test and ./bench.

# Starts Xvfb and exports DISPLAY once the server accepts connections; the server stops when the
# calling shell exits. Returns 1, with the server's last words, when it does not start.
sarn_start_private_display() {
  if ! command -v Xvfb >/dev/null; then
    echo "error: Xvfb is missing (Debian package xvfb)" >&2
    return 1
  fi
  SARN_XVFB_LOG=$(mktemp)
  # -displayfd: the server picks a free display number itself (so runs side by side never race
  # for one) and writes it only once it accepts connections, so no client connects too early.
  # -noreset: otherwise the server resets each time its last client leaves and refuses the
  # connections that arrive meanwhile, and test processes come and go one after another.
  exec {SARN_XVFB_FD}< <(exec Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    2>"$SARN_XVFB_LOG")
  SARN_XVFB_PID=$!
  trap sarn_stop_private_display EXIT
  local number=""
  if ! read -r -t 60 -u "$SARN_XVFB_FD" number || [ -z "$number" ]; then
    echo "error: Xvfb did not start within 60 s:" >&2
    tail -20 "$SARN_XVFB_LOG" >&2
    return 1
  fi
  export DISPLAY=":$number"
}

sarn_stop_private_display() {
  [ -n "${SARN_XVFB_PID:-}" ] && kill "$SARN_XVFB_PID" 2>/dev/null
  [ -n "${SARN_XVFB_LOG:-}" ] && rm -f "$SARN_XVFB_LOG"
  SARN_XVFB_PID=""
  return 0
}
