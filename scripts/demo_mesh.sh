# Sourced by the demo scripts: where the demo mesh and the program against it run, and the
# mesh's start.
#
#   demo_network WHO REFUSED SCRIPT ARGS...
#
# Wherever the machine allows it, SCRIPT is run again with ARGS inside a private network
# namespace, whose loopback carries the discovery broadcast: the units' SSH servers (whose
# password is published) and their discovery answers stay off the user's network; there the
# mesh listens on every address (mesh_bind), which are the namespace's loopback alone. REFUSED,
# when not empty, says why no namespace may be used (a network display, say). Where no namespace
# can be made, it returns with mesh_bind set so that the SSH servers listen on 127.0.0.1 alone
# and the discovery responder answers queries from this machine only, and with demo_discovery
# set to the assistant's option that asks the units on 127.0.0.1 instead of broadcasting: on a
# computer with a real network, a program hears units on loopback only when it asks there. WHO
# names the programs in its messages ("the assistant").
demo_network() {
  local who=$1 problem=$2
  shift 2
  mesh_bind=(--bind 0.0.0.0)
  demo_discovery=()
  [ -z "${SARN_DEMO_IN_PRIVATE_NETWORK:-}" ] || return 0
  local setup='ip link set lo up && ip route add default dev lo'
  if [ -z "$problem" ] && problem=$(unshare -rn sh -c "$setup" 2>&1); then
    echo "The demo mesh and $who run in a private network namespace: nothing of them"
    echo "can be reached from your network."
    export SARN_DEMO_IN_PRIVATE_NETWORK=1
    exec unshare -rn sh -c "$setup"' && exec "$0" "$@"' "$@"
  fi
  if ! ip route get 255.255.255.255 >/dev/null 2>&1; then
    echo "This machine has no route for a broadcast, and no private network namespace can be" >&2
    echo "made here ($problem)." >&2
    exit 1
  fi
  echo "No private network namespace here ($problem)."
  echo "The units' SSH servers listen on 127.0.0.1 only, the demo units answer discovery queries"
  echo "from this machine only, and $who asks them on 127.0.0.1 instead of broadcasting."
  mesh_bind=(--bind 127.0.0.1 --discovery-bind 0.0.0.0 --discovery-local-only)
  demo_discovery=(--discovery-address 127.0.0.1)
}

# start_demo_mesh UNITSIM MESH STATE LOG: starts the simulated mesh (bound as demo_network
# decided) and waits, at most 60 s, until it is ready; it stops when the calling script exits.
start_demo_mesh() {
  local unitsim=$1 mesh=$2 state=$3 log=$4
  "$unitsim" --mesh "$mesh" --state-dir "$state" "${mesh_bind[@]}" >"$log" 2>&1 &
  mesh_pid=$!
  trap stop_demo_mesh EXIT
  trap 'exit 130' INT TERM
  for _ in $(seq 600); do
    grep -q '^sarn-k7-unitsim ready$' "$log" && return 0
    if ! kill -0 "$mesh_pid" 2>/dev/null; then
      echo "The simulated mesh did not start:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "The simulated mesh did not get ready within 60 s; see $log" >&2
  exit 1
}
stop_demo_mesh() {
  kill "$mesh_pid" 2>/dev/null || true
  wait "$mesh_pid" 2>/dev/null || true
}
