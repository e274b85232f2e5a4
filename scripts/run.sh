#!/usr/bin/env bash
# The demo, with no arguments: installs the dependencies, builds the demo service, its front end
# and fakefleet, starts a fleet of fake ESXi servers on loopback (appliance, vCenter, management
# processors, baseline server with a signed fake update engine) and the demo service against it
# in a temporary root with a shrunk time scale, configures it through "kytesxi set", prints a
# line per state change per host and ends with "kytesxi status". Nothing outside the temporary
# root and loopback is touched, and it runs as any user. The first build takes about 3 minutes
# with 8 parallel jobs (KYTESXI_JOBS, default all cores; about 6 with 2) and under 1 GB of disk;
# later runs start in seconds.
#
#   scripts/run.sh [--hosts N] [--time-scale N] [--timeout SECONDS] [--keep] [fakefleet options]
#       --hosts N               fake ESXi hosts, 1 to 10000 (default 4). Host N shows as
#                               127.20.0.(N+1), the address vCenter lists for it (127.20.1.x from
#                               host 250 on, ...); its processor listens on 127.0.0.(N+2) (shared
#                               in turn beyond 252 hosts)
#       --time-scale N          divides every interval of the service, 1 to 10000 (default 100)
#       --timeout SECONDS       how long to wait for every host to finish (default 600)
#       --keep                  keep the temporary folder (service log, database, fleet files);
#                               it is kept anyway when the demo service ends before the run does
#       fakefleet options: --dead-processor 2,3    these hosts' processors never answer
#                          --failing-component 1   these hosts' deployment fails a component
#                          --engine-failure CODE   every deployment run of the engine exits with
#                                                  CODE: 2 or 4 to 255 (255 general failure, 254
#                                                  bad parameter, 253 a component failed, 252 the
#                                                  launch failed); 0, 1 and 3 are the engine's
#                                                  successes and are refused
#                          --slow-appliance MS     every appliance read answers MS late
#
# With --real, the service itself in the foreground, as on a real machine: installs, builds and
# runs kytesxiservice with the defaults of a fresh machine (pid file /var/run/kytesxid.pid,
# database and log under /var/tmp/kytesxi), so it must run as root unless KYTESXI_ROOT names a
# folder to put in front of those paths. Arguments after --real go to the service
# ("-createschema" creates the database tables and ends). For a lasting installation under
# systemd, see "Installing" in the README (cmake --install).
#
#   scripts/run.sh --real [-createschema]
#
# Exit status: 0 every host is Activated (or, with --real, the service's own); 1 the run ended
# otherwise (the demo service ended or stopped, a host not Activated, the time out); 2 a wrong
# option. KYTESXI_BUILD_DIR names the build folder (default build), KYTESXI_JOBS the parallel
# build jobs (default: all cores); one build at a time per build folder (a lock in it).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${KYTESXI_BUILD_DIR:-build}
BUILD_LOG=$BUILD_DIR/run-build.log
JOBS=${KYTESXI_JOBS:-$(nproc)}

usage_error() {
  echo "run.sh: $*; --help lists the options" >&2
  exit 2
}
# An option's value: present, and a whole number within its range.
number_option() { # option, value, lowest, highest
  [[ "$2" =~ ^[0-9]+$ ]] && [ "${#2}" -le 6 ] && [ "$2" -ge "$3" ] && [ "$2" -le "$4" ] ||
    usage_error "$1 takes a whole number from $3 to $4, not \"$2\""
}

# Builds the targets with a line per target built (or a percentage), the whole output kept in
# the build log, which is shown in part when the build fails. Says first what a first build costs.
build_targets() { # first-build probe, targets...
  local probe=$1; shift
  mkdir -p "$BUILD_DIR"
  # Two builds in one folder break each other: the second waits for the first (test.sh takes
  # the same lock). The lock ends with the build.
  exec 9>"$BUILD_DIR/.build.lock"
  if ! flock -n 9; then
    echo "run.sh: another build (run.sh or test.sh) is using $BUILD_DIR/; waiting for it to end"
    flock 9
  fi
  if [ ! -x "$probe" ]; then
    echo "run.sh: first build: about 3 minutes with 8 parallel jobs, about 6 with 2 (this build runs $JOBS: KYTESXI_JOBS, else the machine's $(nproc) cores);" \
      "it needs under 1 GB of disk in $BUILD_DIR/. Later runs build in seconds."
  fi
  echo "run.sh: building $* (whole output: $BUILD_LOG)"
  if ! cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD_LOG" 2>&1; then
    tail -n 40 "$BUILD_LOG" >&2
    echo "run.sh: configuring the build failed; the whole output is in $BUILD_LOG" >&2
    exit 1
  fi
  # scripts/build-progress.sh shows the build's progress as it comes; the whole output goes to
  # the build log.
  if ! cmake --build "$BUILD_DIR" --parallel "$JOBS" --target "$@" 2>&1 | tee -a "$BUILD_LOG" | scripts/build-progress.sh "$@"; then
    tail -n 40 "$BUILD_LOG" >&2
    echo "run.sh: the build failed; the whole output is in $BUILD_LOG" >&2
    exit 1
  fi
  exec 9>&-
}

if [ "${1:-}" = "--real" ]; then
  shift
  if [ "$(id -u)" -ne 0 ] && [ -z "${KYTESXI_ROOT:-}" ]; then
    echo "run.sh: the service writes /var/run and /var/tmp: run it as root, or set KYTESXI_ROOT" >&2
    exit 1
  fi
  scripts/install-deps.sh
  build_targets "$BUILD_DIR/vmware/kytesxiservice" kytesxiservice kytesxi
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
HOST_LISTS=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    --keep) KEEP=1; shift; continue ;;
  esac
  # Every other option takes a value, checked before anything is installed or built.
  case "$1" in
    --hosts|--time-scale|--timeout|--dead-processor|--failing-component|--engine-failure|--slow-appliance)
      [ $# -ge 2 ] && [ -n "$2" ] || usage_error "$1 needs a value" ;;
    *) usage_error "unknown argument \"$1\"" ;;
  esac
  case "$1" in
    --hosts) number_option "$1" "$2" 1 10000; HOSTS=$2 ;;
    --time-scale) number_option "$1" "$2" 1 10000; TIME_SCALE=$2 ;;
    --timeout) number_option "$1" "$2" 1 999999; TIMEOUT=$2 ;;
    --engine-failure)
      number_option "$1" "$2" 0 255
      # The service counts these as the engine's successes: the run would show nothing failing.
      case "$((10#$2))" in
        0|1|3) usage_error "--engine-failure $2 is an exit code of a successful engine run (0, 1 and 3 are);" \
          "give one it fails with: 2 or 4 to 255 (255 general failure, 254 bad parameter, 253 a component" \
          "failed, 252 the launch failed)" ;;
      esac
      FLEET_ARGS+=("$1" "$2") ;;
    --slow-appliance) number_option "$1" "$2" 0 600000; FLEET_ARGS+=("$1" "$2") ;;
    --dead-processor|--failing-component)
      [[ "$2" =~ ^[0-9]+(,[0-9]+)*$ ]] || usage_error "$1 takes host numbers such as 2,3, not \"$2\""
      HOST_LISTS+=("$1" "$2"); FLEET_ARGS+=("$1" "$2") ;;
  esac
  shift 2
done
# Host numbers name hosts of this fleet.
for ((i = 0; i < ${#HOST_LISTS[@]}; i += 2)); do
  IFS=, read -ra numbers <<<"${HOST_LISTS[i + 1]}"
  for n in "${numbers[@]}"; do
    [ "${#n}" -le 5 ] && [ "$((10#$n))" -ge 1 ] && [ "$((10#$n))" -le "$HOSTS" ] ||
      usage_error "${HOST_LISTS[i]} names host $n, but the fleet has hosts 1 to $HOSTS"
  done
done

if [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
  scripts/install-deps.sh
fi
build_targets "$BUILD_DIR/vmware/kytesxiservice-demo" kytesxiservice-demo kytesxi fakefleet fakeengine

# A proxy of the caller's would carry the loopback requests elsewhere.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY KYTESXI_TLS_INSECURE || true

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kytesxi-demo-XXXXXX")
mkdir -p "$WORK/fleet" "$WORK/root"
FLEET_PID=
SERVICE_PID=
SERVICE_LOG=$WORK/root/var/tmp/kytesxi/kytesxi_service.log
cleanup() {
  local status=$?
  # A stopped service takes its SIGTERM only once it runs again.
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && { kill -CONT "$SERVICE_PID" 2>/dev/null; wait "$SERVICE_PID" 2>/dev/null; } || true
  [ -n "$FLEET_PID" ] && kill "$FLEET_PID" 2>/dev/null && wait "$FLEET_PID" 2>/dev/null || true
  if [ "$KEEP" -eq 1 ]; then
    echo "run.sh: kept $WORK (service log: $SERVICE_LOG)"
  else
    rm -rf "$WORK"
    [ "$status" -eq 0 ] || echo "run.sh: removed $WORK with the service's log; --keep keeps it"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# "running", "ended" or "stopped" (SIGSTOP, SIGTSTP): a demo service that is not running answers
# nothing, and waiting for it would only print stale lines until --timeout.
service_state() {
  local stat
  kill -0 "$SERVICE_PID" 2>/dev/null || { echo ended; return; }
  stat=$(ps -o stat= -p "$SERVICE_PID" 2>/dev/null || true)
  case "$stat" in
    Z*|"") echo ended ;;
    T*) echo stopped ;;
    *) echo running ;;
  esac
}

# Ends the run at once when the demo service is no longer running: says how it ended, shows the
# end of its log and keeps the run folder for a look.
check_service() {
  local state how status=0
  state=$(service_state)
  [ "$state" = running ] && return 0
  if [ "$state" = stopped ]; then
    how="is stopped (SIGSTOP or SIGTSTP) and answers nothing"
  else
    wait "$SERVICE_PID" 2>/dev/null || status=$?
    SERVICE_PID=
    case "$status" in
      1) how="ended with exit status 1: it was stopped in order (a stop or deregister command, SIGTERM, SIGINT or SIGHUP)" ;;
      3) how="ended with exit status 3: its start failed" ;;
      *) if [ "$status" -gt 128 ]; then
           how="was killed by signal $(kill -l "$((status - 128))" 2>/dev/null || echo "$((status - 128))")"
         else
           how="ended with exit status $status"
         fi ;;
    esac
  fi
  echo "$(date +%H:%M:%S)  run.sh: the demo service $how; the end of its log ($SERVICE_LOG):" >&2
  grep -v '^[[:space:]]*$' "$SERVICE_LOG" 2>/dev/null | tail -n 12 | cut -c1-240 | sed 's/^/    /' >&2 || true
  KEEP=1
  echo "run.sh: the run folder stays for a look (--keep keeps it on every run)" >&2
  exit 1
}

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

# The fleet's CA file goes when the fleet ends: the service and a kept fleet.env name a copy in
# the run folder instead, which --keep keeps with the rest.
# shellcheck disable=SC1091
. "$WORK/fleet/fleet.env"
if [ -n "${KYTESXI_CA_FILE:-}" ]; then
  cp "$KYTESXI_CA_FILE" "$WORK/fleet/ca.pem"
  KYTESXI_CA_FILE="$WORK/fleet/ca.pem"
  (umask 077
   { grep -v '^KYTESXI_CA_FILE=' "$WORK/fleet/fleet.env"; printf 'KYTESXI_CA_FILE=%q\n' "$KYTESXI_CA_FILE"; } \
     >"$WORK/fleet/fleet.env.part" && mv "$WORK/fleet/fleet.env.part" "$WORK/fleet/fleet.env")
fi
export KYTESXI_PEER_PORT KYTESXI_CA_FILE KYTESXI_FAKEENGINE_CONFIG KYTESXI_TIME_SCALE
export KYTESXI_ROOT="$WORK/root"
KYTESXI="$BUILD_DIR/tools/kytesxi"

echo "run.sh: demo service in $KYTESXI_ROOT, time scale $KYTESXI_TIME_SCALE (log: $SERVICE_LOG)"
"$BUILD_DIR/vmware/kytesxiservice-demo" &
SERVICE_PID=$!
started_or_gone() { [ "$(service_state)" != running ] || test -s "$KYTESXI_ROOT/var/run/kytesxid.pid"; }
if ! wait_for 60 started_or_gone; then
  echo "run.sh: the demo service did not start within 60 s" >&2
  exit 1
fi
check_service

echo "run.sh: kytesxi set --mode autodeployreboot --appliance-ip $FLEET_APPLIANCE_IP ... --vcenter-ip $FLEET_VCENTER_IP ..."
"$KYTESXI" set --mode autodeployreboot \
  --appliance-ip "$FLEET_APPLIANCE_IP" --appliance-user "$FLEET_APPLIANCE_USER" \
  --appliance-password-file "$FLEET_APPLIANCE_PASSWORD_FILE" \
  --vcenter-ip "$FLEET_VCENTER_IP" --vcenter-user "$FLEET_VCENTER_USER" \
  --vcenter-password-file "$FLEET_VCENTER_PASSWORD_FILE" --timeout 120 </dev/null || {
  check_service
  echo "run.sh: the demo service did not take its settings (above)" >&2
  exit 1
}

# Reads one status report (--json): prints a line per state change per host against the states
# file, keeps the hosts that have not finished with their hint in the pending file and each host's
# state and result in the snapshot file. Exit status 0 when every host of the fleet has reached a
# state in which nothing runs any more.
REPORT=$WORK/report.py
cat >"$REPORT" <<'PY'
import json, sys, time
status_file, states_file, pending_file, snapshot_file, hosts = sys.argv[1:6]
report = json.load(open(status_file))
report = report.get("nodereport", report)
entries = report.get("nodereportlist", [])
if isinstance(entries, dict):
    entries = [entries]
known = {}
try:
    for line in open(states_file):
        host, state = line.rstrip("\n").split("\t")
        known[host] = state
except FileNotFoundError:
    pass
final = {"Activated", "StageFailed", "InstallFailed", "ActivateFailed", "ScheduleFailed", "Uninitialized"}
pending, snapshot = [], []
for entry in entries:
    status = entry.get("STATUSREPORT", {})
    deploy = entry.get("DEPLOYREPORT", {})
    host = status.get("Host Header", "").split(" : ", 1)[-1]
    state = status.get("Deploy Status", "") or "(none)"
    if known.get(host) != state:
        print("%s  %-16s %s -> %s" % (time.strftime("%H:%M:%S"), host, known.get(host, "(new)"), state), flush=True)
        known[host] = state
    if state not in final:
        hint = status.get("User Action Needed", "")
        pending.append("%s %s%s" % (host, state, ": " + hint if hint else ""))
    snapshot.append("%s\t%s\t%s" % (host, state, deploy.get("NodeStatus", "")))
with open(states_file, "w") as out:
    for host, state in known.items():
        out.write("%s\t%s\n" % (host, state))
with open(pending_file, "w") as out:
    out.write("".join(line + "\n" for line in pending))
with open(snapshot_file, "w") as out:
    out.write("".join(line + "\n" for line in sorted(snapshot)))
sys.exit(0 if len(known) >= int(hosts) and all(s in final for s in known.values()) else 1)
PY
# Takes a status report into the files above; the exit status of the report's reading, or 1
# when the service did not answer.
read_report() {
  # The wait for the answer ends as soon as the service is no longer running.
  "$KYTESXI" status --json --timeout 60 </dev/null >"$WORK/status.json" 2>/dev/null &
  local front_end=$!
  while kill -0 "$front_end" 2>/dev/null; do
    if [ "$(service_state)" != running ]; then
      kill "$front_end" 2>/dev/null || true
      wait "$front_end" 2>/dev/null || true
      return 1
    fi
    sleep 0.1
  done
  wait "$front_end" || return 1
  python3 "$REPORT" "$WORK/status.json" "$WORK/states" "$WORK/pending" "$WORK/snapshot" "$FLEET_HOSTS"
}

# One line per state change per host, until every host has reached a state in which nothing runs
# any more, or the time is up; while nothing changes, a line every 30 s says what is awaited.
deadline=$((SECONDS + TIMEOUT))
last_line=$SECONDS
done_all=0
while [ $SECONDS -lt $deadline ]; do
  check_service
  changes=""
  report_status=0
  changes=$(read_report) || report_status=$?
  if [ "$report_status" -eq 0 ]; then
    [ -n "$changes" ] && echo "$changes"
    done_all=1
    break
  fi
  # Ctrl-C lands in the report's subshell: the run ends as it asks.
  [ "$report_status" -lt 128 ] || exit "$report_status"
  if [ -n "$changes" ]; then
    echo "$changes"
    last_line=$SECONDS
  elif [ $((SECONDS - last_line)) -ge 30 ] && [ $((deadline - SECONDS)) -gt 0 ]; then
    # A report read that outlasted the deadline leaves no time to tell: the loop ends instead.
    waiting="the hosts to appear in the service's status report (after its first poll)"
    if [ -s "$WORK/pending" ]; then
      waiting="$(wc -l <"$WORK/pending") host(s): $(paste -sd ';' "$WORK/pending" | sed 's/;/; /g')"
    fi
    echo "$(date +%H:%M:%S)  run.sh: still waiting ($((deadline - SECONDS)) s left of --timeout) for $waiting"
    last_line=$SECONDS
  fi
  sleep 1
done

# The last steps of a host (its result after the reboot, the processors' states) land shortly
# after its final state: the table waits until two reports in a row agree and no activated host
# still shows the result it had before its reboot, for a bounded time.
if [ "$done_all" -eq 1 ]; then
  settle_deadline=$((SECONDS + 60))
  previous=""
  while [ $SECONDS -lt $settle_deadline ]; do
    sleep 1
    check_service
    read_report >/dev/null || true
    current=$(cat "$WORK/snapshot" 2>/dev/null || true)
    if [ "$current" = "$previous" ] && ! grep -q $'\tActivated\tSuccessRebootRequired$' <<<"$current"; then
      break
    fi
    previous=$current
  done
fi

check_service
echo
"$KYTESXI" status --timeout 60 </dev/null || true
echo
if [ "$done_all" -ne 1 ]; then
  echo "run.sh: not every host reached a final state within ${TIMEOUT} s"
  exit 1
fi
if grep -qv $'\tActivated$' "$WORK/states"; then
  echo "run.sh: the cycle ended, but not every host is Activated (see the hints above)"
  exit 1
fi
echo "run.sh: every host is Activated"
