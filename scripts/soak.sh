#!/usr/bin/env bash
# Crash soak: the demo service built with AddressSanitizer (into build-asan) against a fleet of
# hostile peers on loopback, at a small time scale, for a number of rounds. Each round starts the
# service, configures it, lets it poll and stage for --seconds, stops it with "kytesxi stop" and
# checks that it ended by itself with the status of a stop (1, as after "kytesxi stop"; 0 is
# taken as well), with no sanitizer report and no crash. Peers:
# an engine download whose body never ends, processors that drop a share of their connections
# at random, one processor that never answers, and an appliance that answers its reads late.
# Nothing outside a temporary folder and loopback is touched.
#
#   scripts/soak.sh [--rounds N] [--seconds S] [--hosts N] [--time-scale N] [--slow-appliance MS]
#                   [--flaky-processors PERCENT] [--no-build] [--keep]
#       defaults: 3 rounds of 120 s, 8 hosts, time scale 100, appliance 2000 ms late, 20 % of
#       the processors' connections dropped.
#
# An appliance that answers 2000 ms late holds each hardware pass longer than the poll's bound at
# time scale 100: in a round of two minutes no request reached staging, so the engine
# download never starts; with --slow-appliance 200 it starts within the first minute of a round and
# is cut at its size bound (64 MiB here) again at every stage.
#
# Prints one line of figures per round and a summary. Exit status: 0 every round ended cleanly;
# 1 a round crashed, hung, left a sanitizer report or ended with another status; 2 a wrong option.
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=3
SECONDS_PER_ROUND=120
HOSTS=8
TIME_SCALE=100
SLOW_APPLIANCE=2000
FLAKY=20
BUILD=1
KEEP=0
usage_error() {
  echo "soak.sh: $*; --help lists the options" >&2
  exit 2
}
number() { # option, value, lowest, highest
  [[ "$2" =~ ^[0-9]+$ ]] && [ "${#2}" -le 6 ] && [ "$2" -ge "$3" ] && [ "$2" -le "$4" ] ||
    usage_error "$1 takes a whole number from $3 to $4, not \"$2\""
}
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --no-build) BUILD=0; shift; continue ;;
    --keep) KEEP=1; shift; continue ;;
    --rounds|--seconds|--hosts|--time-scale|--slow-appliance|--flaky-processors)
      [ $# -ge 2 ] || usage_error "$1 needs a value" ;;
    *) usage_error "unknown argument \"$1\"" ;;
  esac
  case "$1" in
    --rounds) number "$1" "$2" 1 1000; ROUNDS=$2 ;;
    --seconds) number "$1" "$2" 10 86400; SECONDS_PER_ROUND=$2 ;;
    --hosts) number "$1" "$2" 2 10000; HOSTS=$2 ;;
    --time-scale) number "$1" "$2" 1 10000; TIME_SCALE=$2 ;;
    --slow-appliance) number "$1" "$2" 0 600000; SLOW_APPLIANCE=$2 ;;
    --flaky-processors) number "$1" "$2" 0 100; FLAKY=$2 ;;
  esac
  shift 2
done

BUILD_DIR=${KYTESXI_BUILD_DIR:-build-asan}
if [ "$BUILD" -eq 1 ]; then
  flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
    "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
  cmake --build "$BUILD_DIR" --parallel "${KYTESXI_JOBS:-$(nproc)}" \
    --target kytesxiservice-demo kytesxi fakefleet fakeengine >/dev/null
fi
for program in vmware/kytesxiservice-demo tools/kytesxi tests/fakefleet; do
  [ -x "$BUILD_DIR/$program" ] || { echo "soak.sh: no $BUILD_DIR/$program (drop --no-build)" >&2; exit 1; }
done

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY KYTESXI_TLS_INSECURE || true
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kytesxi-soak-XXXXXX")
mkdir -p "$WORK/fleet" "$WORK/asan"
FLEET_PID=
SERVICE_PID=
cleanup() {
  [ -n "$SERVICE_PID" ] && kill -KILL "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null || true
  [ -n "$FLEET_PID" ] && kill "$FLEET_PID" 2>/dev/null && wait "$FLEET_PID" 2>/dev/null || true
  if [ "$KEEP" -eq 1 ]; then echo "soak.sh: kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() { # seconds, command...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

# The fakes are not the subject: they run without the sanitizer's reports.
ASAN_OPTIONS=detect_leaks=0 "$BUILD_DIR/tests/fakefleet" --work "$WORK/fleet" --hosts "$HOSTS" \
  --time-scale "$TIME_SCALE" --slow-appliance "$SLOW_APPLIANCE" --flaky-processors "$FLAKY" \
  --dead-processor 2 --endless-engine >"$WORK/fleet/fakefleet.out" 2>&1 &
FLEET_PID=$!
wait_for 120 grep -q "fakefleet: ready" "$WORK/fleet/fakefleet.out" ||
  { cat "$WORK/fleet/fakefleet.out" >&2; echo "soak.sh: fakefleet did not start" >&2; exit 1; }
# shellcheck disable=SC1091
. "$WORK/fleet/fleet.env"
export KYTESXI_PEER_PORT KYTESXI_CA_FILE KYTESXI_FAKEENGINE_CONFIG KYTESXI_TIME_SCALE
# The endless engine reaches its size bound quickly.
export KYTESXI_DOWNLOAD_MAX_BYTES=$((64 << 20))
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$WORK/asan/ubsan"
KYTESXI="$BUILD_DIR/tools/kytesxi"

echo "soak.sh: $ROUNDS round(s) of ${SECONDS_PER_ROUND} s, $HOSTS hosts, time scale $TIME_SCALE," \
  "appliance ${SLOW_APPLIANCE} ms late, processors dropping ${FLAKY} %, host 2's processor silent," \
  "endless engine download"
failed=0
for round in $(seq 1 "$ROUNDS"); do
  export KYTESXI_ROOT="$WORK/root$round"
  mkdir -p "$KYTESXI_ROOT"
  ASAN_OPTIONS="detect_leaks=1:log_path=$WORK/asan/round$round" "$BUILD_DIR/vmware/kytesxiservice-demo" &
  SERVICE_PID=$!
  log="$KYTESXI_ROOT/var/tmp/kytesxi/kytesxi_service.log"
  outcome=ok
  if ! wait_for 120 test -s "$KYTESXI_ROOT/var/run/kytesxid.pid"; then
    outcome="did not start"
  else
    "$KYTESXI" set --mode autodeployreboot \
      --appliance-ip "$FLEET_APPLIANCE_IP" --appliance-user "$FLEET_APPLIANCE_USER" \
      --appliance-password-file "$FLEET_APPLIANCE_PASSWORD_FILE" \
      --vcenter-ip "$FLEET_VCENTER_IP" --vcenter-user "$FLEET_VCENTER_USER" \
      --vcenter-password-file "$FLEET_VCENTER_PASSWORD_FILE" --timeout 300 </dev/null >/dev/null 2>&1 || true
    end=$((SECONDS + SECONDS_PER_ROUND))
    while [ $SECONDS -lt $end ] && kill -0 "$SERVICE_PID" 2>/dev/null; do sleep 1; done
    kill -0 "$SERVICE_PID" 2>/dev/null || outcome="ended by itself during the round"
    [ "$outcome" = ok ] && { "$KYTESXI" stop --timeout 300 </dev/null >/dev/null 2>&1 || kill -TERM "$SERVICE_PID" 2>/dev/null || true; }
  fi
  wait_for 300 bash -c "! kill -0 $SERVICE_PID 2>/dev/null" || { kill -KILL "$SERVICE_PID" 2>/dev/null; outcome="did not end within 300 s of its stop"; }
  status=0
  wait "$SERVICE_PID" 2>/dev/null || status=$?
  SERVICE_PID=
  [ "$outcome" = ok ] && [ "$status" -ne 0 ] && [ "$status" -ne 1 ] && outcome="ended with status $status"
  reports=$(find "$WORK/asan" -name "round$round.*" -size +0 | wc -l)
  [ "$reports" -gt 0 ] && outcome="$outcome; $reports sanitizer report(s)"
  # The log cuts a long record into lines of its own width and drops the blanks at each cut, so
  # texts are counted in the log with every blank and line end taken out.
  joined=$(tr -d ' \n' <"$log" 2>/dev/null || true)
  count() { grep -o -F -- "${1// /}" <<<"$joined" | wc -l; }
  printf 'soak.sh: round %d: %s; status %d; polls completed %s, poll watchdog fired %s, engine downloads cut at the size bound %s, files cancelled with them %s, transfers not ended in grace %s, errors %s\n' \
    "$round" "$outcome" "$status" \
    "$(($(count 'Polling operation is complete') - $(count 'Signalling Polling operation is complete')))" \
    "$(count 'Polling operation did not complete within')" \
    "$(count 'Engine download refused:')" "$(count 'The download was stopped:')" \
    "$(count 'did not end its cancelled transfer')" "$(count '[ERROR]')"
  if [ "$outcome" != ok ]; then
    failed=$((failed + 1))
    find "$WORK/asan" -name "round$round.*" -size +0 -exec head -n 40 {} \; >&2
  fi
done
echo "soak.sh: $((ROUNDS - failed)) of $ROUNDS round(s) ended cleanly"
[ "$failed" -eq 0 ]
