#!/usr/bin/env bash
# The command-line demo, started by ./run demo --cli: the simulated demo mesh, then the
# command-line updater against it, as a script would use it.
#
#   scripts/demo-cli.sh <sarn-k7-update> <unitsim> [demo folder]
#
# Everything lands in the demo folder (build/demo-cli by default): the units' state, the
# updater's own known-hosts store (your real one is left alone), the image, report.json and
# both programs' logs. At the end every unit's reported outcome is checked against what it
# stored. Wherever the machine allows it, it all runs in a private network namespace; elsewhere
# the units' SSH servers listen on 127.0.0.1 alone.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: scripts/demo-cli.sh <sarn-k7-update> <unitsim> [demo folder]" >&2
  exit 2
fi
cli=$(realpath "$1")
unitsim=$(realpath "$2")
root=$(cd "$(dirname "$0")/.." && pwd)
mesh=$root/src/unitsim/meshes/demo.json
build=$(cd "$(dirname "$cli")/../.." && pwd)
dir=${3:-$build/demo-cli}

for program in "$cli" "$unitsim"; do
  [ -x "$program" ] || { echo "not built: $program (run ./run demo --cli, which builds it)" >&2; exit 1; }
done

# The updater finds the units by a broadcast to 255.255.255.255.
# shellcheck source=scripts/demo_mesh.sh
. "$root/scripts/demo_mesh.sh"
demo_network "the updater" "" "$0" "$cli" "$unitsim" "$dir"
if [ ${#demo_discovery[@]} -gt 0 ]; then
  # The updater hears units on loopback only when its query goes out on loopback alone, which
  # only a network of its own gives it.
  echo "The command-line demo needs a private network namespace, which this machine cannot" >&2
  echo "make; ./run demo shows the assistant against the same mesh." >&2
  exit 1
fi

json_value() {  # the first "key": "value" of the demo mesh
  sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p" "$mesh" | head -n 1
}
email=$(json_value owner_email)
password=$(json_value password)

mkdir -p "$dir"
export XDG_DATA_HOME=$dir/data
state=$dir/state
image=$dir/sarn-k7-firmware.bin
[ -f "$image" ] || head -c 4194304 /dev/urandom >"$image"

start_demo_mesh "$unitsim" "$mesh" "$state" "$dir/unitsim.log"

show() {  # prints a command as a user would type it, then runs it
  echo
  echo "\$ $*"
}

echo "The demo mesh: a K7 main unit, two K7 satellites and a K5 satellite on 127.0.0.1."
show sarn-k7-update scan
"$cli" scan

# The units are new to this account: accepted once by their host keys, with no password sent.
show sarn-k7-update accept --email "$email" --yes
"$cli" accept --email "$email" --yes

show "sarn-k7-update update $image --email $email --password-stdin --json --wait-reboot 20 > report.json"
set +e
printf '%s\n' "$password" |
  "$cli" update "$image" --email "$email" --password-stdin --json --wait-reboot 20 >"$dir/report.json"
status=$?
set -e
echo "exit status $status; the report is $dir/report.json"

# Each unit's outcome against what it stored: "updated" must mean the image, byte for byte.
echo
python3 - "$dir/report.json" "$mesh" "$state" "$image" <<'PY'
import json, os, sys
report, mesh, state, image = json.load(open(sys.argv[1])), json.load(open(sys.argv[2])), sys.argv[3], sys.argv[4]
names = {u["qrx_port"]: u["name"] for u in mesh["units"]}
wanted = open(image, "rb").read()
print(f"{'unit':8} {'address':16} {'outcome':14} {'back after':11} stored image identical")
ok = True
for u in report["units"]:
    name = names.get(u["port"], "?")
    path = os.path.join(state, name, "firmware.bin")
    same = os.path.exists(path) and open(path, "rb").read() == wanted
    back = f"{u['back_after_seconds']:.1f} s" if "back_after_seconds" in u else "-"
    print(f"{name:8} {u['address'] + ':' + str(u['port']):16} {u['outcome']:14} {back:11} {'yes' if same else 'no'}")
    ok = ok and (same == (u["outcome"] == "updated"))
print("every outcome matches what the unit stored" if ok else "AN OUTCOME DOES NOT MATCH WHAT THE UNIT STORED")
sys.exit(0 if ok else 1)
PY
exit $status
