#!/usr/bin/env bash
# The demo, started by ./run demo: the simulated demo mesh and the assistant against it.
#
#   scripts/demo.sh <headless 0|1> <assistant> <unitsim> [walk folder]
#
# 0: the assistant opens on the user's display; the mesh stops when the assistant exits.
# 1: the same mesh and the real assistant on a private X server, driven as a user would by
#    sarn-k7-walk: screenshots of every page and a per-unit table land in the walk folder
#    (build/demo-walk by default).
# Wherever the machine allows it, the mesh and the assistant run in a private network namespace:
# the units' SSH servers (whose password is published) and their discovery answers stay off the
# user's network. The assistant's window still reaches the display through the X server's
# socket file. Where no namespace can be made, the SSH servers listen on 127.0.0.1 only and the
# discovery broadcast goes out on the local network.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  echo "usage: scripts/demo.sh <headless 0|1> <assistant> <unitsim> [walk folder]" >&2
  exit 2
fi
headless=$1
assistant=$(realpath "$2")
unitsim=$(realpath "$3")
walk_dir=${4:-}
root=$(cd "$(dirname "$0")/.." && pwd)
mesh=$root/src/unitsim/meshes/demo.json
build=$(cd "$(dirname "$assistant")/../.." && pwd)
walk=$build/tests/e2e/walk/sarn-k7-walk

for program in "$assistant" "$unitsim"; do
  [ -x "$program" ] || { echo "not built: $program (run ./run, which builds it)" >&2; exit 1; }
done

if [ "$headless" = 0 ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'TEXT'
There is no display to show the assistant on (DISPLAY is not set).
Run the headless walk instead:

  ./run demo --headless

It plays the same mesh and drives the real assistant on a private X server as a user would,
then shows a per-unit table and writes a screenshot of every page.
TEXT
  exit 1
fi

# The assistant finds the units by a broadcast to 255.255.255.255. A network display (host:N)
# cannot be reached from a private network namespace.
# shellcheck source=scripts/demo_mesh.sh
. "$root/scripts/demo_mesh.sh"
case "$headless:${DISPLAY:-:}" in
  1:*|0::*|0:unix:*) refused= ;;
  *) refused="DISPLAY=$DISPLAY is a network display, which a private network cannot reach" ;;
esac
demo_network "the assistant" "$refused" "$0" "$headless" "$assistant" "$unitsim" \
  ${walk_dir:+"$walk_dir"}

json_value() {  # the first "key": "value" of the demo mesh
  sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p" "$mesh" | head -n 1
}
email=$(json_value owner_email)
password=$(json_value password)

if [ "$headless" = 1 ]; then
  [ -x "$walk" ] || { echo "not built: $walk" >&2; exit 1; }
  walk_dir=${walk_dir:-$build/demo-walk}
  echo "Demo mesh: $mesh (owner account $email, password $password)."
  echo "The units store what they receive in $walk_dir/state/<unit>/firmware.bin,"
  echo "with how the upload went in status.json beside it."
  walked=$assistant
  if [ ${#demo_discovery[@]} -gt 0 ]; then
    # The walk starts the program it is given: one that asks the units where they are.
    mkdir -p "$walk_dir"
    walked=$walk_dir/assistant
    printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$assistant" "${demo_discovery[*]}" >"$walked"
    chmod +x "$walked"
  fi
  exec "$walk" --assistant "$walked" --unitsim "$unitsim" --mesh "$mesh" --out "$walk_dir" \
    --restart
fi

state=${XDG_DATA_HOME:-$HOME/.local/share}/sarn-k7-unitsim/demo
log=$(mktemp "${TMPDIR:-/tmp}/sarn-k7-unitsim.XXXXXX.log")
start_demo_mesh "$unitsim" "$mesh" "$state" "$log"

cat <<TEXT
The demo mesh is running: a K7 main unit (hardware 1.0), two K7 satellites (hardware 2.0 and 3.0)
and a satellite of another model (K5), all on 127.0.0.1 with SSH ports 10022 to 10025.

  Log in with   e-mail:   $email
                password: $password

Each unit keeps what it receives in $state/<unit>/:
firmware.bin is the last image it installed, status.json tells how the last upload went.
The mesh logs to $log and stops when the assistant exits.

TEXT
set +e
"$assistant" "${demo_discovery[@]}"
status=$?
set -e
exit $status
