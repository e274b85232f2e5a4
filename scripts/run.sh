#!/usr/bin/env bash
# Installs the dependencies, builds the service and its front end and runs the service in the
# foreground with the defaults of a fresh machine (pid file /var/run/kytesxid.pid, database and
# log under /var/tmp/kytesxi), so it must run as root unless KYTESXI_ROOT names a folder to put
# in front of those paths. Extra arguments go to the service ("-createschema" creates the
# database tables and ends).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ] && [ -z "${KYTESXI_ROOT:-}" ]; then
  echo "run.sh: the service writes /var/run and /var/tmp: run it as root, or set KYTESXI_ROOT" >&2
  exit 1
fi

scripts/install-deps.sh

BUILD_DIR=${KYTESXI_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target kytesxiservice kytesxi

ROOT=${KYTESXI_ROOT:-}
# The service points its standard channels at /dev/null once it runs: say where to look first.
echo "kytesxiservice: log ${ROOT}/var/tmp/kytesxi/kytesxi_service.log"
echo "kytesxiservice: commands from another shell: $BUILD_DIR/tools/kytesxi status|set|stop|deregister (--help)"
exec "$BUILD_DIR/vmware/kytesxiservice" "$@"
