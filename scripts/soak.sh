#!/usr/bin/env bash
# Soak run of the command-line updater: N update runs (200 by default) against simulated meshes
# whose units get random faults, inside a private network namespace. Every unit's reported
# outcome must be the one its fault gives, every unit reported "updated" must hold the image
# intact, and every run must end (each is bounded) with the exit code its mesh calls for.
#
#   scripts/soak.sh [N] [--seed S]        (SARN_BUILD_DIR: the build folder, build/ by default)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=200
seed=$RANDOM
while [ $# -gt 0 ]; do
  case "$1" in
    --seed) seed=$2; shift 2 ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) runs=$1; shift ;;
  esac
done

build=${SARN_BUILD_DIR:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset normal >/dev/null
fi
cmake --build "$build" -j2 --target sarn-k7-update sarn-k7-unitsim >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/sarn-soak.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "soak: $runs runs, seed $seed, in $work"

# The namespace: lo up and a default route through it, so the broadcast reaches the simulator.
unshare -rn bash -c 'ip link set lo up && ip route add default dev lo && exec "$@"' soak \
  python3 scripts/soak_runs.py --runs "$runs" --seed "$seed" --work "$work" \
  --cli "$build/src/cli/sarn-k7-update" --unitsim "$build/src/unitsim/sarn-k7-unitsim"
