#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, ASan + UBSan, build-fuzz/) and runs them.
#   scripts/fuzz.sh --short [TARGET...]     what CI runs: every kept input (tests/fuzz/corpus/ and
#                          tests/fuzz/regressions/) replayed, then a short exploration of a fixed
#                          number of executions from a fixed seed. The same tree gives the same
#                          result on any machine: a landing never passes or fails by luck.
#   scripts/fuzz.sh [--long] [SECONDS] [TARGET...]   the long exploration, outside CI: each
#                          target for SECONDS (default 600) from a random seed, which is printed;
#                          the inputs that add coverage are merged into tests/fuzz/corpus/<target>/.
# Targets: qsn_receive qrx_receive qrx_session unit_info.
# A failure stops the run with status 1 and leaves the input in build-fuzz/crashes/<target>/.
# What the long exploration finds: reproduce it with the printed command, fix the fault, then keep
# the input for good under a name that says what it broke:
#   cp build-fuzz/crashes/<target>/crash-<sha1> tests/fuzz/regressions/<target>/<what-it-broke>
# Every build's replay test (fuzz_replay_tests) and every --short run then run it again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

usage="usage: scripts/fuzz.sh --short [TARGET...] | scripts/fuzz.sh [--long] [SECONDS] [TARGET...]"
mode=long
seconds=600
case "${1:-}" in
  --short)
    mode=short; shift
    if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
      echo "scripts/fuzz.sh --short takes no time: its runs are counted (see SHORT_RUNS)" >&2
      exit 2
    fi
    ;;
  --long) shift ;;
  -*) echo "$usage" >&2; exit 2 ;;
esac
if [ "$mode" = long ] && [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1; shift
fi

# The short exploration: executions per target, and the one seed. Counts rather than seconds, so
# that a slow or busy machine explores exactly what a fast one does; each is about 15 s of one
# core on a 2020s desktop (the targets differ in speed: the discovery target goes through real
# UDP on loopback, the reader's target is pure computation).
declare -A SHORT_RUNS=([qsn_receive]=60000 [qrx_receive]=150000 [qrx_session]=100000
                       [unit_info]=500000)
SHORT_SEED=37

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

# What could make two runs of the same tree differ, taken away for the short run: Qt's hash seed;
# the addresses at which the kernel places the program; the comparison traces (-use_cmp=0: the
# library compares clock readings with its deadlines, and a trace would carry those readings
# into the next inputs). libFuzzer reads a corpus folder in the file system's own order, so the
# kept inputs are handed over as a list in name order instead (-seed_inputs), and the corpus
# folder is never read again (-reload=0). The long exploration keeps the comparison traces.
# Without fixed addresses two explorations of the same tree part ways within seconds (measured),
# so where the machine does not allow them (a container whose system call filter refuses
# personality(ADDR_NO_RANDOMIZE)) the short run replays the kept inputs only, and says so.
export QT_HASH_SEED=0
fixed_addresses=(setarch "$(uname -m)" -R)
explore=1
if [ "$mode" = short ] && ! "${fixed_addresses[@]}" true 2>/dev/null; then
  echo "warning: this machine does not let a program turn off address randomisation" \
    "(setarch -R): the exploration would not be reproducible, so only the kept inputs run" >&2
  fixed_addresses=()
  explore=0
fi

# The kept inputs of one target, in name order, as a list for -seed_inputs: its file name.
kept_inputs() {
  local t=$1 list=build-fuzz/$mode/$t.kept
  find "tests/fuzz/corpus/$t" "tests/fuzz/regressions/$t" -type f 2>/dev/null | LC_ALL=C sort |
    paste -sd, - >"$list"
  echo "$list"
}

# The account of one failed run, from its log.
failure_account() {
  grep -A30 -E '^==[0-9]+==ERROR|invariant broken|runtime error|ERROR: libFuzzer' "$1" |
    head -60 || tail -40 "$1"
}

# One line of libFuzzer's final statistics: stat_of LOG NAME.
stat_of() {
  sed -n "s/^stat::$2: *//p" "$1" | tail -1
}

# One target: its run, then (long) the merge into the kept corpus. Its account goes to
# build-fuzz/<mode>/<target>.result, its executions to <target>.result.runs; its status is the
# target's.
fuzz_one() {
  local t=$1
  local corpus=tests/fuzz/corpus/$t
  local scratch=build-fuzz/$mode/$t
  local crashes=build-fuzz/crashes/$t
  local log=build-fuzz/$mode/$t.log result=build-fuzz/$mode/$t.result
  local fuzzer=build-fuzz/tests/fuzz/${t}_fuzzer
  rm -rf "$scratch"
  mkdir -p "$scratch" "$crashes" "$corpus"
  local list kept
  list=$(kept_inputs "$t")
  kept=$(tr ',' '\n' <"$list" | grep -c . || true)
  local common=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -reload=0
                -artifact_prefix="$crashes/" -seed_inputs=@"$list")

  if [ "$mode" = short ]; then
    # Every kept input once; then the exploration from them. New inputs go to the scratch
    # folder, the kept corpus is only read.
    if ! "${fixed_addresses[@]}" "$fuzzer" "${common[@]}" -seed=$SHORT_SEED -runs=0 "$scratch" \
        >"$log" 2>&1; then
      { echo "$t: FAILED on a kept input (copy in $crashes/):"; failure_account "$log"; } >"$result"
      return 1
    fi
    rm -rf "$scratch" && mkdir -p "$scratch"
    if [ $explore -eq 0 ]; then
      echo "$t: $kept kept inputs replayed; no exploration (addresses not fixed)" >"$result"
      echo 0 >"$result.runs"
      return 0
    fi
    local runs=${SHORT_RUNS[$t]}
    if ! "${fixed_addresses[@]}" "$fuzzer" "${common[@]}" -use_cmp=0 -seed=$SHORT_SEED \
        -runs="$runs" "$scratch" >>"$log" 2>&1; then
      {
        echo "$t: FAILED in the exploration from seed $SHORT_SEED (input kept in $crashes/):"
        failure_account "$log"
      } >"$result"
      return 1
    fi
    echo "$t: $kept kept inputs replayed; seed $SHORT_SEED: $(stat_of "$log" number_of_executed_units)" \
      "executions, $(find "$scratch" -type f | wc -l) new inputs," \
      "$(sed -n 's/.*DONE *cov: \([0-9]*\) ft: \([0-9]*\).*/\1 edges, \2 features/p' "$log" | tail -1)" \
      >"$result"
  else
    if ! "$fuzzer" "${common[@]}" -max_total_time="$seconds" "$scratch" >"$log" 2>&1; then
      local seed
      seed=$(sed -n 's/^INFO: Seed: //p' "$log" | head -1)
      {
        echo "$t: FAILED (seed $seed; input kept in $crashes/):"
        failure_account "$log"
        echo "reproduce: $fuzzer <input from $crashes/>; once fixed, keep it:" \
          "cp <input> tests/fuzz/regressions/$t/<what-it-broke>"
      } >"$result"
      return 1
    fi
    echo "$t: seed $(sed -n 's/^INFO: Seed: //p' "$log" | head -1):" \
      "$(stat_of "$log" number_of_executed_units) executions in ${seconds}s," \
      "$(find "$scratch" -type f | wc -l) new inputs" >"$result"
    # Keep only what reaches new edges of the code (hit counts aside), so that the kept corpus
    # stays small enough for every build's replay test.
    "$fuzzer" -merge=1 -use_counters=0 "$corpus" "$scratch" >>"$log" 2>&1
    echo "$t: corpus now $(find "$corpus" -type f | wc -l) inputs" >>"$result"
  fi
  stat_of "$log" number_of_executed_units >"$result.runs"
}

# The targets run side by side, one per core: each is one process on one core, so a run of N
# targets takes the time of N / cores of them.
mkdir -p "build-fuzz/$mode"
if [ "$mode" = short ]; then
  echo "== fuzz ${targets[*]} (short: kept inputs, then counted runs from seed $SHORT_SEED;" \
    "$(nproc) at a time) =="
else
  echo "== fuzz ${targets[*]} (long: ${seconds}s each from random seeds, $(nproc) at a time) =="
fi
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
