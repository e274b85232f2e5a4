#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test. CI runs exactly this.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

BUILD_DIR=${KYTESXI_BUILD_DIR:-build}
JOBS=${KYTESXI_JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --parallel "$JOBS"
cd "$BUILD_DIR"
ctest --output-on-failure --parallel "$JOBS" --timeout 300
