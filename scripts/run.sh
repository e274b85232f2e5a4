#!/usr/bin/env bash
# Installs the dependencies, builds the service and runs it in the foreground with the defaults
# of a fresh machine. Extra arguments go to the service.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

BUILD_DIR=${KYTESXI_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target kytesxiservice
exec "$BUILD_DIR/vmware/kytesxiservice" "$@"
