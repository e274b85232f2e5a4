#!/usr/bin/env bash
# Two builds of the service measured side by side in one run: every benchmark of the fleet's
# performance runs on the "before" build and then on the "after" build, round after round, so
# that both meet the same load of the machine; the load is printed before each run. Both builds
# must hold the same benchmarks and fakes (build the older service with today's bench/ and
# tests/fakes/, or the figures compare different benchmarks).
#
#   scripts/bench-compare.sh BEFORE_BUILD AFTER_BUILD [--rounds N] [--fleet "100 ..."]
#                            [--only NAME[,NAME...]]
#       defaults: 2 rounds; a fleet of 100 hosts (poll and update at time scale 5).
#       names: walk, store, pass, poll, appliance, fleet, commands, downloads, vim25
#
# A 2,500-host update lasts 40 to 100 minutes a build: give it with --fleet "100 2500" and
# --only fleet when that is the point of the run.
#
# Exit status: 0 every benchmark ran on both builds; 1 one of them failed (its output says why);
# 2 a wrong option.
set -uo pipefail
cd "$(dirname "$0")/.."

usage_error() {
  echo "bench-compare.sh: $*; see the head of this script" >&2
  exit 2
}
[ $# -ge 2 ] || usage_error "give the before and the after build folders"
BEFORE=$1
AFTER=$2
shift 2
ROUNDS=2
FLEET="100"
ONLY="walk,store,pass,poll,appliance,fleet,commands,downloads,vim25"
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) [[ "${2:-}" =~ ^[1-9][0-9]?$ ]] || usage_error "--rounds takes 1 to 99"; ROUNDS=$2; shift 2 ;;
    --fleet) [[ "${2:-}" =~ ^[0-9\ ]+$ ]] || usage_error "--fleet takes host counts"; FLEET=$2; shift 2 ;;
    --only) [[ "${2:-}" =~ ^[a-z,]+$ ]] || usage_error "--only takes names"; ONLY=$2; shift 2 ;;
    *) usage_error "unknown option \"$1\"" ;;
  esac
done
for build in "$BEFORE" "$AFTER"; do
  [ -x "$build/bench/bench_fleet" ] || usage_error "$build holds no built benchmarks"
done

wanted() { [[ ",$ONLY," == *",$1,"* ]]; }
failed=0
# name, arguments...: the benchmark of each build in turn, the load before each.
both() {
  local name=$1
  shift
  local label build
  for label in before after; do
    build=$BEFORE
    [ "$label" = after ] && build=$AFTER
    echo "--- $label: $name $* [load $(cut -d' ' -f1-3 /proc/loadavg)] $(date -u +%H:%M:%S)"
    if ! "$build/bench/$name" "$@"; then
      echo "--- $label: $name failed"
      failed=1
    fi
  done
}

echo "before: $BEFORE ($(git -C "$BEFORE/.." rev-parse --short HEAD 2>/dev/null || echo '?'))"
echo "after:  $AFTER ($(git -C "$AFTER/.." rev-parse --short HEAD 2>/dev/null || echo '?'))"
echo "machine: $(nproc) cores; $ROUNDS rounds"
for ((round = 1; round <= ROUNDS; ++round)); do
  echo "=== round $round"
  wanted walk && both bench_rismanagerwalk 5 --processors 1,10,100
  wanted store && both bench_store 3000
  wanted pass && both bench_nodesavepass 9999
  wanted appliance && both bench_appliancepoll 100
  wanted commands && both bench_commandlatency 100
  wanted downloads && both bench_downloads download 1
  wanted vim25 && both bench_vim25hosts 2500 1
  # shellcheck disable=SC2086
  wanted poll && both bench_fleet $FLEET --time-scale 5
  # shellcheck disable=SC2086
  wanted fleet && both bench_fleet $FLEET --time-scale 5 --update
done
exit $failed
