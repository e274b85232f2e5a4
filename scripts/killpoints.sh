#!/bin/bash
# The long run of the kill-point test: many runs of KillPointsTest (test_e2e), each with a seed
# of its own and a number of kill points, several at a time, each in a work folder of its own. A
# quarter of the starts of a run are write-failure points too: their store refuses a run of node
# writes, then takes writes again. With --drops the processors drop a share of their connections
# and every run follows one order through kills at the deployment, the reboot walk and the
# activation publication and one orderly restart; each host must be asked to reboot at most once
# and deployed at most once. With --late-login every vCenter login answers late and the orderly
# restart comes as a reboot walk begins; with --silent a share of the processors goes silent
# across the restart after the kill in the activation publication, for several polls (with --drops
# the publication is slow enough for the point to land in it). Before its end check a
# run waits until a recovery pass finds nothing to publish again.
# Prints each run's seed and outcome and a summary: runs, kill points done, failures (with the
# seeds that replay them: KYTESXI_KILL_SEED=<seed> KYTESXI_KILL_POINTS=<per run> [KYTESXI_KILL_DROPS=
# <percent> KYTESXI_KILL_HOSTS=<hosts> KYTESXI_KILL_LATE_LOGIN=<ms> KYTESXI_KILL_SILENT=<percent>]
# build/tests/test_e2e --gtest_filter='KillPointsTest.EveryHost*'). Exit status 0 when every run passed.
#
#   scripts/killpoints.sh [--points N] [--per-run N] [--parallel N] [--seed N] [--drops PERCENT]
#                         [--hosts N] [--late-login MS] [--silent PERCENT] [--work DIR] [--build DIR]
#
#   --points    kill points in all (default 240), split into runs of --per-run points (default 10)
#   --parallel  runs at a time (default 3)
#   --seed      seed of the first run; run i has seed+i (default: a random one)
#   --drops     the processors drop this share (%) of their connections, seeded by the run's seed
#               (default 0: none, and the runs choose their stages as ctest's run does)
#   --hosts     hosts in the fleet, the last one with a failing component (default 4)
#   --late-login  every vCenter login answers up to MS late (at least 1500 ms, picked per run),
#               and the orderly restart lands while a reboot walk's login waits (default 0: off)
#   --silent    this share (%) of the good hosts' processors goes silent before the kill in the
#               activation publication and stays silent for 2 to 4 polls of the next start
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
drops=0
hosts=4
lateLogin=0
silent=0

usage() { sed -n '2,33p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
number() { [[ "$2" =~ ^[1-9][0-9]*$ ]] || { echo "killpoints: $1 takes a positive number" >&2; exit 2; }; }

while [ $# -gt 0 ]; do
    case "$1" in
    --points) number "$1" "${2:-}"; points=$2; shift 2 ;;
    --per-run) number "$1" "${2:-}"; perRun=$2; shift 2 ;;
    --parallel) number "$1" "${2:-}"; parallel=$2; shift 2 ;;
    --seed) [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "killpoints: --seed takes a number" >&2; exit 2; }; seed=$2; shift 2 ;;
    --drops) [[ "${2:-}" =~ ^[0-9]+$ ]] && [ "$2" -le 100 ] || { echo "killpoints: --drops takes a number from 0 to 100" >&2; exit 2; }
             drops=$2; shift 2 ;;
    --hosts) number "$1" "${2:-}"; [ "$2" -ge 2 ] || { echo "killpoints: --hosts takes 2 or more" >&2; exit 2; }; hosts=$2; shift 2 ;;
    --late-login) [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "killpoints: --late-login takes a number of ms" >&2; exit 2; }
                  lateLogin=$2; shift 2 ;;
    --silent) [[ "${2:-}" =~ ^[0-9]+$ ]] && [ "$2" -le 100 ] || { echo "killpoints: --silent takes a number from 0 to 100" >&2; exit 2; }
              silent=$2; shift 2 ;;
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
echo "killpoints: $runs runs of $perRun points from seed $seed, $parallel at a time, $hosts hosts," \
     "processors dropping $drops % of their connections, logins up to $lateLogin ms late," \
     "$silent % of the processors silent across a restart, in $work"

# One run: its own temporary folder (the service's root lives there), its own log.
run() {
    local index=$1
    local runSeed=$(( seed + index ))
    local folder="$work/run-$index"
    mkdir -p "$folder/tmp"
    TMPDIR="$folder/tmp" KYTESXI_KILL_SEED=$runSeed KYTESXI_KILL_POINTS=$perRun KYTESXI_KILL_KEEP="$work/failed" \
        KYTESXI_KILL_DROPS=$drops KYTESXI_KILL_HOSTS=$hosts KYTESXI_KILL_LATE_LOGIN=$lateLogin KYTESXI_KILL_SILENT=$silent \
        timeout 900 "$program" --gtest_filter='KillPointsTest.EveryHost*' >"$folder/output.log" 2>&1
    local status=$?
    local done writes honoured stages again dropped
    done=$(grep -o 'kill points: [0-9]* done' "$folder/output.log" | grep -o '[0-9]*' | head -1)
    # Starts whose store refused a run of node writes (the last start's included).
    writes=$(grep -cE '^(kill point [0-9]+|last start):.*node writes .* refused' "$folder/output.log")
    # Hosts whose engine run outlived a kill and whose results came from its reports.
    honoured=$(grep -c 'its engine run finished after a kill' "$folder/output.log")
    # Points that reached their log line in each stage, and the orderly restarts.
    stages=$(grep -o '^kill stages: .*' "$folder/output.log" | sed 's/^kill stages: //' | head -1)
    # Hosts asked to reboot more than once for their order, and the requests the processors dropped.
    again=$(grep -o '^hosts asked to reboot again: [0-9]*' "$folder/output.log" | grep -o '[0-9]*$' | head -1)
    dropped=$(grep -o '^processor drops: [0-9]* requests' "$folder/output.log" | grep -o '[0-9]\+' | head -1)
    # Hosts deployed more than once, hosts ActivateFailed with no request, walk sessions the stop cut.
    local deployed unasked cutWalks
    deployed=$(grep -o '^hosts deployed again: [0-9]*' "$folder/output.log" | grep -o '[0-9]*$' | head -1)
    unasked=$(grep -o '^hosts ActivateFailed unasked: [0-9]*' "$folder/output.log" | grep -o '[0-9]*$' | head -1)
    cutWalks=$(grep -o '^walk sessions the orderly stop cut: [0-9]*' "$folder/output.log" | grep -o '[0-9]*$' | head -1)
    # Activated hosts whose processor holds no results of the run at the end check.
    local noResults
    noResults=$(grep -o '^Activated hosts without the run.s results on their processor: [0-9]* of [0-9]*' "$folder/output.log" \
                | sed 's/.*: //' | head -1)
    local figures="${done:-0} points, ${writes:-0} write-failure starts, ${honoured:-0} hosts' engine runs finished after a kill"
    figures+=", ${again:-?} hosts asked to reboot again, ${deployed:-?} hosts deployed again, ${unasked:-?} hosts ActivateFailed unasked"
    figures+=", ${cutWalks:-0} walk sessions cut by the stop, ${dropped:-0} dropped requests"
    figures+=", ${noResults:-?} Activated hosts without results, stages: ${stages:-?}"
    if [ $status -eq 0 ]; then
        echo "run $index seed $runSeed: passed, $figures"
        rm -rf "$folder/tmp"
    else
        # What failed, one line per distinct check (the seed left out, so that alike ones count as one).
        # Each gtest failure as "file:line: its own message" (the message line that names the
        # seed, else the first one), with the host and seed left out so that alike ones count as one.
        awk '/: Failure$/ { if (where != "") print where ": " first; n = split($1, part, "/"); where = part[n];
                            sub(/:$/, "", where); first = ""; next }
             where != "" && /\(seed [0-9]+\)/ { print where ": " (first ~ /^Expected/ ? second " " : "") $0; where = ""; next }
             where != "" && first != "" && second == "" { second = $0 }
             where != "" && first == "" { first = $0; second = "" }
             where != "" && /^\[/ { print where ": " first; where = "" }
             END { if (where != "") print where ": " first }' "$folder/output.log" \
            | sed -e 's/ (seed [0-9]*)//' -e 's/127\.20\.[0-9]*\.[0-9]*/HOST/g' -e 's#[^ ]*/stagingdirectory/#<root>/stagingdirectory/#g' \
            >"$folder/failures.txt"
        echo "run $index seed $runSeed: FAILED (status $status), $figures; see $folder/output.log"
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
againHosts=$(grep -o ', [0-9]* hosts asked to reboot again' "$summary" | awk '{ sum += $2 } END { print sum + 0 }')
againRuns=$(grep -c ', [1-9][0-9]* hosts asked to reboot again' "$summary")
droppedAll=$(grep -o ', [0-9]* dropped requests' "$summary" | awk '{ sum += $2 } END { print sum + 0 }')
stageSum() { grep -o "$1 [0-9]*" "$summary" | awk '{ sum += $NF } END { print sum + 0 }'; }
echo "killpoints: $runs runs, ${pointsDone:-0} kill points done (${writeStarts:-0} starts with refused writes;" \
     "${honouredRuns:-0} hosts took the results of an engine run that outlived a kill), $passed passed, $failed failed"
echo "killpoints: points that reached their stage: deployment $(stageSum deployment), reboot walk $(stageSum 'reboot walk')," \
     "activation publication $(stageSum 'activation publication'); orderly restarts $(stageSum 'orderly restarts')," \
     "$(grep -o '([0-9]* did not end' "$summary" | grep -o '[0-9]*' | awk '{ sum += $1 } END { print sum + 0 }') of them did not end" \
     "($(grep -o '[0-9]* stop commands refused' "$summary" | awk '{ sum += $1 } END { print sum + 0 }') stop commands refused, SIGTERM instead)"
deployedHosts=$(grep -o ', [0-9]* hosts deployed again' "$summary" | awk '{ sum += $2 } END { print sum + 0 }')
unaskedHosts=$(grep -o ', [0-9]* hosts ActivateFailed unasked' "$summary" | awk '{ sum += $2 } END { print sum + 0 }')
cutWalksAll=$(grep -o ', [0-9]* walk sessions cut by the stop' "$summary" | awk '{ sum += $2 } END { print sum + 0 }')
echo "killpoints: hosts asked to reboot again: $againHosts, in $againRuns runs; $droppedAll requests dropped by the processors"
noResultsHosts=$(grep -o ', [0-9]* of [0-9]* Activated hosts without results' "$summary" | awk '{ sum += $2; all += $4 } END { print sum + 0 " of " all + 0 }')
echo "killpoints: hosts deployed again: $deployedHosts; hosts ActivateFailed with no reboot request: $unaskedHosts;" \
     "walk sessions cut by the orderly stop: $cutWalksAll; Activated hosts without the run's results: $noResultsHosts"
if [ "$failed" -gt 0 ]; then
    echo "killpoints: failed seeds (with KYTESXI_KILL_POINTS=$perRun KYTESXI_KILL_DROPS=$drops KYTESXI_KILL_HOSTS=$hosts" \
         "KYTESXI_KILL_LATE_LOGIN=$lateLogin KYTESXI_KILL_SILENT=$silent):"
    grep ': FAILED' "$summary" | sed 's/^run [0-9]* seed \([0-9]*\).*/  \1/'
    echo "killpoints: what failed (checks, with the number of runs in which each failed):"
    for file in "$work"/run-*/failures.txt; do
        [ -f "$file" ] && sort -u "$file"
    done | sort | uniq -c | sort -rn | sed 's/^/  /'
    exit 1
fi
exit 0
