#!/bin/bash
# The long run of the kill-point test: many runs of KillPointsTest (test_e2e), each with a seed
# of its own and a number of kill points, several at a time, each in a work folder of its own. A
# quarter of the starts of a run are write-failure points too: their store refuses a run of node
# writes, then takes writes again.
# Prints each run's seed and outcome and a summary: runs, kill points done, failures (with the
# seeds that replay them: KYTESXI_KILL_SEED=<seed> KYTESXI_KILL_POINTS=<per run> build/tests/test_e2e
# --gtest_filter='KillPointsTest.EveryHost*'). Exit status 0 when every run passed.
#
#   scripts/killpoints.sh [--points N] [--per-run N] [--parallel N] [--seed N] [--work DIR] [--build DIR]
#
#   --points    kill points in all (default 240), split into runs of --per-run points (default 10)
#   --parallel  runs at a time (default 3)
#   --seed      seed of the first run; run i has seed+i (default: a random one)
#   --work      folder for the runs' logs and temporary roots (default: a new one under /tmp); a
#               failed run's service and engine logs are kept there under failed/
#   --build     build folder with test_e2e (default: build)
set -u

points=240
perRun=10
parallel=3
seed=$(( (RANDOM << 15 | RANDOM) % 1000000000 ))
work=""
build="build"

usage() { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
number() { [[ "$2" =~ ^[1-9][0-9]*$ ]] || { echo "killpoints: $1 takes a positive number" >&2; exit 2; }; }

while [ $# -gt 0 ]; do
    case "$1" in
    --points) number "$1" "${2:-}"; points=$2; shift 2 ;;
    --per-run) number "$1" "${2:-}"; perRun=$2; shift 2 ;;
    --parallel) number "$1" "${2:-}"; parallel=$2; shift 2 ;;
    --seed) [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "killpoints: --seed takes a number" >&2; exit 2; }; seed=$2; shift 2 ;;
    --work) work=${2:-}; shift 2 ;;
    --build) build=${2:-}; shift 2 ;;
    -h|--help) usage ;;
    *) echo "killpoints: unknown option $1" >&2; usage ;;
    esac
done

program="$build/tests/test_e2e"
[ -x "$program" ] || { echo "killpoints: no $program; build first" >&2; exit 2; }
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
[ -n "$work" ] || work=$(mktemp -d /tmp/killpoints-XXXXXX)
mkdir -p "$work/failed" || exit 2
work=$(cd "$work" && pwd)

runs=$(( (points + perRun - 1) / perRun ))
echo "killpoints: $runs runs of $perRun points from seed $seed, $parallel at a time, in $work"

# One run: its own temporary folder (the service's root lives there), its own log.
run() {
    local index=$1
    local runSeed=$(( seed + index ))
    local folder="$work/run-$index"
    mkdir -p "$folder/tmp"
    TMPDIR="$folder/tmp" KYTESXI_KILL_SEED=$runSeed KYTESXI_KILL_POINTS=$perRun KYTESXI_KILL_KEEP="$work/failed" \
        timeout 900 "$program" --gtest_filter='KillPointsTest.EveryHost*' >"$folder/output.log" 2>&1
    local status=$?
    local done writes honoured
    done=$(grep -o 'kill points: [0-9]* done' "$folder/output.log" | grep -o '[0-9]*' | head -1)
    # Starts whose store refused a run of node writes (the last start's included).
    writes=$(grep -cE '^(kill point [0-9]+|last start):.*node writes .* refused' "$folder/output.log")
    # Hosts whose engine run outlived a kill and whose results came from its reports.
    honoured=$(grep -c 'its engine run finished after a kill' "$folder/output.log")
    if [ $status -eq 0 ]; then
        echo "run $index seed $runSeed: passed, ${done:-0} points, ${writes:-0} write-failure starts, ${honoured:-0} hosts' engine runs finished after a kill"
        rm -rf "$folder/tmp"
    else
        echo "run $index seed $runSeed: FAILED (status $status), ${done:-0} points, ${writes:-0} write-failure starts, ${honoured:-0} hosts' engine runs finished after a kill; see $folder/output.log"
    fi
}

summary="$work/summary.txt"
: >"$summary"
active=0
for ((i = 0; i < runs; ++i)); do
    run "$i" | tee -a "$summary" &
    active=$((active + 1))
    if [ $active -ge "$parallel" ]; then
        wait -n
        active=$((active - 1))
    fi
done
wait

passed=$(grep -c ': passed' "$summary")
failed=$(grep -c ': FAILED' "$summary")
pointsDone=$(grep -o ', [0-9]* points' "$summary" | awk '{ sum += $2 } END { print sum + 0 }')
writeStarts=$(grep -o ', [0-9]* write-failure starts' "$summary" | awk '{ sum += $2 } END { print sum + 0 }')
honouredRuns=$(grep -o ", [0-9]* hosts' engine runs" "$summary" | awk '{ sum += $2 } END { print sum + 0 }')
echo "killpoints: $runs runs, ${pointsDone:-0} kill points done (${writeStarts:-0} starts with refused writes;" \
     "${honouredRuns:-0} hosts took the results of an engine run that outlived a kill), $passed passed, $failed failed"
if [ "$failed" -gt 0 ]; then
    echo "killpoints: failed seeds (with KYTESXI_KILL_POINTS=$perRun):"
    grep ': FAILED' "$summary" | sed 's/^run [0-9]* seed \([0-9]*\).*/  \1/'
    exit 1
fi
exit 0
