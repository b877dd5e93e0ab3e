#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, ASan + UBSan, build-fuzz/) and runs them.
#   scripts/fuzz.sh [--short SECONDS] [TARGET...]   each target (all by default) for SECONDS
#                          (default 20) over its kept corpus; new inputs go to a scratch folder
#   scripts/fuzz.sh --long SECONDS [TARGET...]      each target for SECONDS, then the inputs that
#                          add coverage are merged into tests/fuzz/corpus/<target>/
# Targets: qsn_receive qrx_receive qrx_session unit_info.
# A crash stops the run with status 1 and leaves the input in build-fuzz/crashes/<target>/;
# copy it to tests/fuzz/regressions/<target>/ once fixed, where every build's replay test keeps it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

mode=short
seconds=20
usage="usage: scripts/fuzz.sh [--short SECONDS | --long SECONDS] [TARGET...]"
case "${1:-}" in
  --short) seconds=${2:-20}; shift $(( $# < 2 ? $# : 2 )) ;;
  --long) mode=long; seconds=${2:?$usage}; shift 2 ;;
  "") ;;
  *) echo "$usage" >&2; exit 2 ;;
esac

all_targets=(qsn_receive qrx_receive qrx_session unit_info)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || { echo "unknown fuzz target $t" >&2; echo "$usage" >&2; exit 2; }
done

sarn_install_packages clang libclang-rt-dev
# The fuzz preset: clang, ASan + UBSan, libFuzzer instrumentation, in build-fuzz/.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${all_targets[@]/%/_fuzzer}"

# One target: its run, then (--long) the merge into the kept corpus. Its account goes to
# build-fuzz/<mode>/<target>.result, its status is the target's.
fuzz_one() {
  local t=$1
  local corpus=tests/fuzz/corpus/$t
  local scratch=build-fuzz/$mode/$t
  local crashes=build-fuzz/crashes/$t
  local log=build-fuzz/$mode/$t.log result=build-fuzz/$mode/$t.result
  rm -rf "$scratch"
  mkdir -p "$scratch" "$crashes" "$corpus"
  # New inputs go to the scratch folder, the first one named; the kept corpus is only read.
  if build-fuzz/tests/fuzz/${t}_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$scratch" "$corpus" >"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "$t: ${runs:-?} executions, $(grep -c . <(ls "$scratch")) new inputs" >"$result"
    echo "${runs:-0}" >"$result.runs"
  else
    {
      echo "$t: FAILED (input kept in $crashes/):"
      grep -A30 -E '^==[0-9]+==ERROR|invariant broken|runtime error' "$log" | head -60 ||
        tail -40 "$log"
    } >"$result"
    return 1
  fi
  if [ "$mode" = long ]; then
    # Keep only what adds coverage to the kept corpus.
    build-fuzz/tests/fuzz/${t}_fuzzer -merge=1 "$corpus" "$scratch" >>"$log" 2>&1
    echo "$t: corpus now $(ls "$corpus" | wc -l) inputs" >>"$result"
  fi
}

# The targets run side by side, one per core: each is one process on one core, so a run of N
# targets takes the time of N / cores of them.
mkdir -p "build-fuzz/$mode"
echo "== fuzz ${targets[*]} ($mode, ${seconds}s each, $(nproc) at a time) =="
pids=()
for t in "${targets[@]}"; do
  rm -f "build-fuzz/$mode/$t.result" "build-fuzz/$mode/$t.result.runs"
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  fuzz_one "$t" &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || status=1
done
total_runs=0
for t in "${targets[@]}"; do
  result=build-fuzz/$mode/$t.result
  if [ -f "$result.runs" ]; then
    cat "$result"
    total_runs=$((total_runs + $(cat "$result.runs")))
  else
    cat "$result" >&2 2>/dev/null || echo "$t: FAILED (no result)" >&2
  fi
done
echo "fuzz: $total_runs executions in all"
exit $status
