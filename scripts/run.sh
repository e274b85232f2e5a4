#!/usr/bin/env bash
# The demo, with no arguments: installs the dependencies, builds the demo service, its front end
# and fakefleet, starts a fleet of fake ESXi servers on loopback (appliance, vCenter, management
# processors, baseline server with a signed fake update engine) and the demo service against it
# in a temporary root with a shrunk time scale, configures it through "kytesxi set", prints a
# line per state change per host and ends with "kytesxi status". Nothing outside the temporary
# root and loopback is touched, and it runs as any user.
#
#   scripts/run.sh [--hosts N] [--time-scale N] [--timeout SECONDS] [--keep] [fakefleet options]
#       fakefleet options: --dead-processor 2,3  --failing-component 1  --engine-failure 1
#                          --slow-appliance 500   (build/tests/fakefleet --help lists them)
#
# With --real, the service itself for a real installation: installs, builds and runs
# kytesxiservice in the foreground with the defaults of a fresh machine (pid file
# /var/run/kytesxid.pid, database and log under /var/tmp/kytesxi), so it must run as root unless
# KYTESXI_ROOT names a folder to put in front of those paths. Arguments after --real go to the
# service ("-createschema" creates the database tables and ends).
#
#   scripts/run.sh --real [-createschema]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${KYTESXI_BUILD_DIR:-build}

if [ "${1:-}" = "--real" ]; then
  shift
  if [ "$(id -u)" -ne 0 ] && [ -z "${KYTESXI_ROOT:-}" ]; then
    echo "run.sh: the service writes /var/run and /var/tmp: run it as root, or set KYTESXI_ROOT" >&2
    exit 1
  fi
  scripts/install-deps.sh
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target kytesxiservice kytesxi
  ROOT=${KYTESXI_ROOT:-}
  # The service points its standard channels at /dev/null once it runs: say where to look first.
  echo "kytesxiservice: log ${ROOT}/var/tmp/kytesxi/kytesxi_service.log"
  echo "kytesxiservice: commands from another shell: $BUILD_DIR/tools/kytesxi status|set|stop|deregister (--help)"
  exec "$BUILD_DIR/vmware/kytesxiservice" "$@"
fi

HOSTS=4
TIME_SCALE=100
TIMEOUT=600
KEEP=0
FLEET_ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --hosts) HOSTS=$2; shift 2 ;;
    --time-scale) TIME_SCALE=$2; shift 2 ;;
    --timeout) TIMEOUT=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --dead-processor|--failing-component|--engine-failure|--slow-appliance) FLEET_ARGS+=("$1" "$2"); shift 2 ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument \"$1\" (--help lists them)" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
  scripts/install-deps.sh
fi
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target kytesxiservice-demo kytesxi fakefleet fakeengine >/dev/null

# A proxy of the caller's would carry the loopback requests elsewhere.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY KYTESXI_TLS_INSECURE || true

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kytesxi-demo-XXXXXX")
mkdir -p "$WORK/fleet" "$WORK/root"
FLEET_PID=
SERVICE_PID=
cleanup() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null || true
  [ -n "$FLEET_PID" ] && kill "$FLEET_PID" 2>/dev/null && wait "$FLEET_PID" 2>/dev/null || true
  if [ "$KEEP" -eq 1 ]; then
    echo "run.sh: kept $WORK (service log: $WORK/root/var/tmp/kytesxi/kytesxi_service.log)"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Bounded waits: every loop below has a deadline.
wait_for() { # seconds, command...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

"$BUILD_DIR/tests/fakefleet" --work "$WORK/fleet" --hosts "$HOSTS" --time-scale "$TIME_SCALE" \
  ${FLEET_ARGS[@]+"${FLEET_ARGS[@]}"} >"$WORK/fleet/fakefleet.out" 2>&1 &
FLEET_PID=$!
if ! wait_for 60 grep -q "fakefleet: ready" "$WORK/fleet/fakefleet.out"; then
  cat "$WORK/fleet/fakefleet.out" >&2
  echo "run.sh: fakefleet did not start" >&2
  exit 1
fi
cat "$WORK/fleet/fakefleet.out"

# shellcheck disable=SC1091
. "$WORK/fleet/fleet.env"
export KYTESXI_PEER_PORT KYTESXI_CA_FILE KYTESXI_FAKEENGINE_CONFIG KYTESXI_TIME_SCALE
export KYTESXI_ROOT="$WORK/root"
KYTESXI="$BUILD_DIR/tools/kytesxi"

echo "run.sh: demo service in $KYTESXI_ROOT, time scale $KYTESXI_TIME_SCALE (log: $KYTESXI_ROOT/var/tmp/kytesxi/kytesxi_service.log)"
"$BUILD_DIR/vmware/kytesxiservice-demo" &
SERVICE_PID=$!
if ! wait_for 60 test -s "$KYTESXI_ROOT/var/run/kytesxid.pid"; then
  echo "run.sh: the demo service did not start" >&2
  exit 1
fi

echo "run.sh: kytesxi set --mode autodeployreboot --appliance-ip $FLEET_APPLIANCE_IP ... --vcenter-ip $FLEET_VCENTER_IP ..."
"$KYTESXI" set --mode autodeployreboot \
  --appliance-ip "$FLEET_APPLIANCE_IP" --appliance-user "$FLEET_APPLIANCE_USER" \
  --appliance-password-file "$FLEET_APPLIANCE_PASSWORD_FILE" \
  --vcenter-ip "$FLEET_VCENTER_IP" --vcenter-user "$FLEET_VCENTER_USER" \
  --vcenter-password-file "$FLEET_VCENTER_PASSWORD_FILE" --timeout 120 </dev/null

# One line per state change per host, from the status report, until every host has reached a
# state in which nothing runs any more, or the time is up.
summary=$(mktemp "$WORK/states-XXXXXX")
deadline=$((SECONDS + TIMEOUT))
done_all=0
while [ $SECONDS -lt $deadline ]; do
  if "$KYTESXI" status --json --timeout 60 </dev/null >"$WORK/status.json" 2>/dev/null; then
    if python3 - "$WORK/status.json" "$summary" "$FLEET_HOSTS" <<'PY'
import json, sys, time
report = json.load(open(sys.argv[1]))
report = report.get("nodereport", report)
entries = report.get("nodereportlist", [])
if isinstance(entries, dict):
    entries = [entries]
known = {}
try:
    for line in open(sys.argv[2]):
        host, state = line.rstrip("\n").split("\t")
        known[host] = state
except FileNotFoundError:
    pass
final = {"Activated", "StageFailed", "InstallFailed", "ActivateFailed", "ScheduleFailed", "Uninitialized"}
for entry in entries:
    status = entry.get("STATUSREPORT", {})
    host = status.get("Host Header", "").split(" : ", 1)[-1]
    state = status.get("Deploy Status", "") or "(none)"
    if known.get(host) != state:
        print("%s  %-16s %s -> %s" % (time.strftime("%H:%M:%S"), host, known.get(host, "(new)"), state), flush=True)
        known[host] = state
with open(sys.argv[2], "w") as out:
    for host, state in known.items():
        out.write("%s\t%s\n" % (host, state))
sys.exit(0 if len(known) >= int(sys.argv[3]) and all(s in final for s in known.values()) else 1)
PY
    then
      done_all=1
      break
    fi
  fi
  sleep 1
done

echo
"$KYTESXI" status --timeout 60 </dev/null || true
echo
if [ "$done_all" -ne 1 ]; then
  echo "run.sh: not every host reached a final state within ${TIMEOUT} s"
  exit 1
fi
if grep -qv $'\tActivated$' "$summary"; then
  echo "run.sh: the cycle ended, but not every host is Activated (see the hints above)"
  exit 1
fi
echo "run.sh: every host is Activated"
