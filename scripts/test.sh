#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test. CI runs exactly this.
#
# Options, through the environment (the default run uses neither):
#   KYTESXI_COMPILER=clang  builds with clang/clang++ (installed when missing) into build-clang;
#                           gcc, the default, builds into build.
#   KYTESXI_SANITIZE=1      builds with AddressSanitizer and UndefinedBehaviorSanitizer into
#                           build-asan (build-clang-asan with clang) and runs the suite under
#                           them: any memory error, leak or undefined behaviour fails its test.
#                           Known leaks of third-party code are suppressed in scripts/lsan.supp.
#   KYTESXI_BUILD_DIR       overrides the build folder; KYTESXI_JOBS the parallel jobs (all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

COMPILER=${KYTESXI_COMPILER:-gcc}
SANITIZE=${KYTESXI_SANITIZE:-0}
CMAKE_ARGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
SUFFIX=""
EXTRA_PACKAGES=()

case "$COMPILER" in
  gcc) ;;
  clang)
    EXTRA_PACKAGES+=(clang)
    CMAKE_ARGS+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    SUFFIX=-clang
    ;;
  *)
    echo "test.sh: KYTESXI_COMPILER is gcc or clang, not \"$COMPILER\"" >&2
    exit 2
    ;;
esac

case "$SANITIZE" in
  0 | "") ;;
  1)
    SANITIZERS="-fsanitize=address,undefined -fno-omit-frame-pointer"
    CMAKE_ARGS+=("-DCMAKE_C_FLAGS=$SANITIZERS" "-DCMAKE_CXX_FLAGS=$SANITIZERS"
                 "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
                 "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined")
    SUFFIX=$SUFFIX-asan
    # Programs the tests start (the service, the front end, the fakes) inherit these.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
    ;;
  *)
    echo "test.sh: KYTESXI_SANITIZE is 0 or 1, not \"$SANITIZE\"" >&2
    exit 2
    ;;
esac

scripts/install-deps.sh "${EXTRA_PACKAGES[@]}"

BUILD_DIR=${KYTESXI_BUILD_DIR:-build$SUFFIX}
JOBS=${KYTESXI_JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" "${CMAKE_ARGS[@]}" >/dev/null
cmake --build "$BUILD_DIR" --parallel "$JOBS"
cd "$BUILD_DIR"
ctest --output-on-failure --parallel "$JOBS" --timeout 300
