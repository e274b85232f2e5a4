#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test. CI runs exactly this, with
# no option and no variable.
#
# Options:
#   --sanitize=address      builds with AddressSanitizer and UndefinedBehaviorSanitizer into
#                           build-asan (build-clang-asan with clang) and runs the suite under
#                           them: any memory error, leak or undefined behaviour fails its test.
#                           Known leaks of third-party code are suppressed in scripts/lsan.supp.
#   --sanitize=thread       builds with ThreadSanitizer into build-tsan (build-clang-tsan) and
#                           runs the tests under it: a data race or a lock-order inversion fails
#                           its test. Findings in third-party code are suppressed in
#                           scripts/tsan.supp, each with its reason. It uses the Qt that
#                           scripts/build-qt-tsan.sh builds with the sanitizer when that is there
#                           (KYTESXI_QT_PREFIX, default ../qt-tsan/prefix), and says so. Reports
#                           go to build-tsan/tsan-reports (the service's too) and are shown at the
#                           end; a test may take 900 s instead of 300.
#   -h, --help              prints this and ends; nothing is installed or built.
#   Further arguments go to ctest (e.g. -R 'NodeManager|JobManager' for the threaded tests).
#
# Environment (kept for the callers that set it; an option wins over it):
#   KYTESXI_COMPILER=clang  builds with clang/clang++ (installed when missing) into build-clang;
#                           gcc, the default, builds into build.
#   KYTESXI_SANITIZE=1      the same as --sanitize=address; "address" and "thread" are accepted
#                           as well.
#   KYTESXI_BUILD_DIR       overrides the build folder; KYTESXI_JOBS the parallel jobs (all cores).
#                           One build at a time per build folder: a second one (run.sh or
#                           test.sh) waits for the first.
#   KYTESXI_TEST_SLOWDOWN   how many times slower the build runs (4 under ASan, 8 under TSan, 1
#                           otherwise); the tests divide the time scales they set by it.
set -euo pipefail
cd "$(dirname "$0")/.."

COMPILER=${KYTESXI_COMPILER:-gcc}
SANITIZE=${KYTESXI_SANITIZE:-0}
CTEST_EXTRA=()
for arg in "$@"; do
  case "$arg" in
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    --sanitize=*) SANITIZE=${arg#--sanitize=} ;;
    *) CTEST_EXTRA+=("$arg") ;;
  esac
done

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

# Compiler and linker flags of one sanitizer build.
sanitizer_flags() {
  local compile="$1" link="$2"
  CMAKE_ARGS+=("-DCMAKE_C_FLAGS=$compile" "-DCMAKE_CXX_FLAGS=$compile"
               "-DCMAKE_EXE_LINKER_FLAGS=$link" "-DCMAKE_SHARED_LINKER_FLAGS=$link")
}

case "$SANITIZE" in
  0 | "") ;;
  1 | address)
    sanitizer_flags "-fsanitize=address,undefined -fno-omit-frame-pointer" "-fsanitize=address,undefined"
    SUFFIX=$SUFFIX-asan
    # Programs the tests start (the service, the front end, the fakes) inherit these.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
    # The instrumented service runs a few times slower: the service tests give it a smaller
    # time scale, so that its scaled bounds (a vCenter login, the engine's version) keep their margin.
    export KYTESXI_TEST_SLOWDOWN=${KYTESXI_TEST_SLOWDOWN:-4}
    ;;
  thread)
    sanitizer_flags "-fsanitize=thread -fno-omit-frame-pointer" "-fsanitize=thread"
    SUFFIX=$SUFFIX-tsan
    # The benchmarks measure nothing useful under a sanitizer that slows every access.
    CMAKE_ARGS+=(-DKYTESXI_BUILD_BENCH=OFF)
    # Any report fails the program that made it, and with it its test.
    export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/scripts/tsan.supp:halt_on_error=1:second_deadlock_stack=1:print_suppressions=0}
    export KYTESXI_TEST_SLOWDOWN=${KYTESXI_TEST_SLOWDOWN:-8}
    # The sanitizer sees Qt's own locks and queues only in a Qt built with it
    # (scripts/build-qt-tsan.sh); the distribution's hides them, and hand-offs look like races.
    QT_PREFIX=${KYTESXI_QT_PREFIX:-$(cd .. && pwd)/qt-tsan/prefix}
    # That Qt carries gcc's sanitizer runtime, which a clang build must not load beside its own.
    if [ "$COMPILER" = gcc ] && [ -f "$QT_PREFIX/lib/cmake/Qt5Core/Qt5CoreConfig.cmake" ] \
       && [ -f "$QT_PREFIX/lib/cmake/Qt5Script/Qt5ScriptConfig.cmake" ]; then
      echo "test.sh: ThreadSanitizer with the instrumented Qt in $QT_PREFIX"
      # Named one by one, so that a build folder made with another Qt is pointed at this one.
      CMAKE_ARGS+=("-DCMAKE_PREFIX_PATH=$QT_PREFIX" "-DQt5_DIR=$QT_PREFIX/lib/cmake/Qt5")
      for module in Core Network Xml Script Test; do
        CMAKE_ARGS+=("-DQt5${module}_DIR=$QT_PREFIX/lib/cmake/Qt5$module")
      done
      # The tests and the programs they start load these libraries, not the distribution's.
      export LD_LIBRARY_PATH=$QT_PREFIX/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
    else
      echo "test.sh: no instrumented Qt for a $COMPILER build in $QT_PREFIX" \
           "(scripts/build-qt-tsan.sh builds it for gcc, or set KYTESXI_QT_PREFIX): with the" \
           "distribution's Qt the sanitizer cannot see Qt's locks and queues, and reports" \
           "hand-offs through them as races" >&2
    fi
    ;;
  *)
    echo "test.sh: the sanitizer is address (or 1) or thread, not \"$SANITIZE\"" >&2
    exit 2
    ;;
esac

scripts/install-deps.sh "${EXTRA_PACKAGES[@]}"

BUILD_DIR=${KYTESXI_BUILD_DIR:-build$SUFFIX}
JOBS=${KYTESXI_JOBS:-$(nproc)}
mkdir -p "$BUILD_DIR"
# Two builds in one folder break each other (run.sh takes the same lock).
exec 9>"$BUILD_DIR/.build.lock"
if ! flock -n 9; then
  echo "test.sh: another build (run.sh or test.sh) is using $BUILD_DIR/; waiting for it to end"
  flock 9
fi
cmake -S . -B "$BUILD_DIR" "${CMAKE_ARGS[@]}" >/dev/null
cmake --build "$BUILD_DIR" --parallel "$JOBS"
exec 9>&-
cd "$BUILD_DIR"
if [ "$SANITIZE" != thread ]; then
  ctest --output-on-failure --parallel "$JOBS" --timeout 300 "${CTEST_EXTRA[@]}"
  exit 0
fi
# The service points its standard error at /dev/null, so every program writes its reports into
# a file of its own here (named after the program), and they are shown once the tests are done.
rm -rf tsan-reports
mkdir -p tsan-reports
export TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$PWD/tsan-reports/report:log_exe_name=1"
status=0
# A test that waits through the service's slowed bounds, or runs other suites whole, needs longer.
ctest --output-on-failure --parallel "$JOBS" --timeout 900 "${CTEST_EXTRA[@]}" || status=$?
reports=(tsan-reports/report.*)
if [ -e "${reports[0]}" ]; then
  cat "${reports[@]}" >&2
  echo "test.sh: ThreadSanitizer reports in ${#reports[@]} program run(s), kept in $PWD/tsan-reports" >&2
  status=1
fi
exit "$status"
