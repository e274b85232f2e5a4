#!/usr/bin/env bash
# Long fuzzing runs. Builds the fuzz targets with clang into build-fuzz, every library
# instrumented for coverage and checked by AddressSanitizer and UndefinedBehaviorSanitizer
# (KYTESXI_FUZZ=ON), then runs each target for a number of executions and prints, per target,
# the executions done and whether it found anything.
#
#   scripts/fuzz.sh [target ...]        targets: json xml normalxml condition decipher hashlist
#                                       enginereport pac (all when none is named)
# Environment:
#   KYTESXI_FUZZ_RUNS      executions per target (10000000)
#   KYTESXI_FUZZ_SECONDS   time bound per target in seconds (0: none)
#   KYTESXI_FUZZ_PARALLEL  targets run at once (1)
#   KYTESXI_FUZZ_PROCESSES processes per target, sharing its corpus; the executions are split
#                          among them and summed in the report (1)
#   KYTESXI_BUILD_DIR      build folder (build-fuzz); KYTESXI_JOBS the parallel build jobs.
#
# New inputs collect in <build>/tests/fuzz/corpus/<target>, the committed seeds under
# tests/fuzz/corpus are only read; a target with a dictionary tests/fuzz/<target>.dict is run
# with it (-dict=); a finding is written as <build>/fuzz-logs/<target>-crash-*,
# and the log of each run is <build>/fuzz-logs/<target>.log (<target>-<n>.log for process n).
set -euo pipefail
cd "$(dirname "$0")/.."

ALL=(json xml normalxml condition decipher hashlist enginereport pac)
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=("${ALL[@]}")
for t in "${TARGETS[@]}"; do
  case " ${ALL[*]} " in
    *" $t "*) ;;
    *) echo "fuzz.sh: no fuzz target \"$t\" (${ALL[*]})" >&2; exit 2 ;;
  esac
done

RUNS=${KYTESXI_FUZZ_RUNS:-10000000}
SECONDS_BOUND=${KYTESXI_FUZZ_SECONDS:-0}
PARALLEL=${KYTESXI_FUZZ_PARALLEL:-1}
PROCESSES=${KYTESXI_FUZZ_PROCESSES:-1}
BUILD_DIR=${KYTESXI_BUILD_DIR:-build-fuzz}
JOBS=${KYTESXI_JOBS:-$(nproc)}
SOURCE=$PWD

scripts/install-deps.sh clang
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
      -DCMAKE_CXX_COMPILER=clang++ -DKYTESXI_FUZZ=ON -DKYTESXI_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --parallel "$JOBS" --target fuzz_all

BUILD=$(cd "$BUILD_DIR" && pwd)
LOGS=$BUILD/fuzz-logs
mkdir -p "$LOGS"
export QT_QPA_PLATFORM=offscreen
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$SOURCE/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# A smaller quarantine, no fill of fresh blocks and short allocation stacks nearly double the
# executions of the targets that read files; out-of-bounds access, use after free within the
# quarantine and leaks are still found.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=8:max_malloc_fill_size=0:malloc_context_size=4}

# An input counts as hung only after two minutes: on a loaded machine the sanitizers' own memory
# work can hold a single ordinary input for tens of seconds.
# A target with a dictionary of its input's tokens (tests/fuzz/<target>.dict) is given it.
run_process() {
  local t=$1 log=$2 runs=$3 dict=()
  [ -f "$SOURCE/tests/fuzz/$t.dict" ] && dict=(-dict="$SOURCE/tests/fuzz/$t.dict")
  "$BUILD/tests/fuzz/fuzz_$t" -runs="$runs" -max_total_time="$SECONDS_BOUND" -timeout=120 \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$LOGS/$t-" ${dict[@]+"${dict[@]}"} \
      "$BUILD/tests/fuzz/corpus/$t" "$SOURCE/tests/fuzz/corpus/$t" >"$log" 2>&1
}

# The target's log files, one per process.
logs_of() {
  if [ "$PROCESSES" -eq 1 ]; then
    echo "$LOGS/$1.log"
  else
    for ((i = 1; i <= PROCESSES; i++)); do echo "$LOGS/$1-$i.log"; done
  fi
}

run_target() {
  local t=$1 failed=0 log
  mkdir -p "$BUILD/tests/fuzz/corpus/$t"
  local share=$(( (RUNS + PROCESSES - 1) / PROCESSES ))
  local own=()
  for log in $(logs_of "$t"); do
    run_process "$t" "$log" "$share" &
    own+=($!)
  done
  for pid in "${own[@]}"; do
    wait "$pid" || failed=$?
  done
  return $failed
}

declare -A STATUS
pids=()
names=()
for t in "${TARGETS[@]}"; do
  run_target "$t" &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge "$PARALLEL" ]; then
    wait "${pids[0]}" && STATUS[${names[0]}]=0 || STATUS[${names[0]}]=$?
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" && STATUS[${names[$i]}]=0 || STATUS[${names[$i]}]=$?
done

failed=0
for t in "${TARGETS[@]}"; do
  runs=0
  for log in $(logs_of "$t"); do
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    runs=$((runs + ${n:-0}))
  done
  if [ "${STATUS[$t]}" -eq 0 ]; then
    echo "fuzz_$t: $runs executions, no finding"
  else
    echo "fuzz_$t: $runs executions, FINDING (exit ${STATUS[$t]}); see $(logs_of "$t" | tr '\n' ' ')"
    failed=1
  fi
done
exit $failed
