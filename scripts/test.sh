#!/usr/bin/env bash
# The one test command: installs what is missing, checks every C++ file against
# .clang-format, configures, builds and runs every test inside a private test
# session (X server, session bus, keyring).
# Then the libraries below the GUI are built and tested again under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, and
# each fuzz target runs for a short while.
#   CV_TEST_QUICK=1 scripts/test.sh   only the main build (and the Windows one)
#   CV_SKIP_WINDOWS=1 scripts/test.sh  without the Windows build
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
jobs=${CV_JOBS:-$(nproc)}
session=(bash scripts/with-test-session.sh)
status=0

passed=0
failed=0
run_suite() {
  local dir=$1
  shift
  local log="$dir/ctest-summary.log"
  if ! "${session[@]}" ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 "$@" | tee "$log"; then
    status=1
  fi
  # "NN% tests passed, F tests failed out of T"
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
  else
    status=1
  fi
}

# Form before function: a file that drifts from .clang-format fails the run
# (the tests still run, so one push shows everything).
echo "== formatting"
if ! bash scripts/check-format.sh; then
  status=1
fi

echo "== main build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_LINE_TABLES_ONLY=ON >/dev/null
cmake --build build -j"$jobs"

# The Windows libraries are cross-built (once per machine; later runs find
# them in the cache) while the main suite runs, at the lowest priority: the
# tests keep the processor time they need and the build takes what is left.
if [ -z "${CV_SKIP_WINDOWS:-}" ]; then
  deps_log=build/windows-deps.log
  nice -n 19 bash scripts/bootstrap-windows.sh >"$deps_log.prefix" 2>"$deps_log" &
  deps_pid=$!
fi
run_suite build

# The Windows build from the same sources (mingw-w64), its tests run under
# Wine with a wineserver of this run's own. CV_SKIP_WINDOWS=1 leaves it out.
if [ -z "${CV_SKIP_WINDOWS:-}" ]; then
  echo "== Windows build"
  deps_status=0
  wait "$deps_pid" || deps_status=$?
  grep '^bootstrap-windows:' "$deps_log" || true
  if [ "$deps_status" -ne 0 ]; then
    tail -n 60 "$deps_log"
    echo "the Windows libraries could not be built (status $deps_status); the whole log is $deps_log"
    exit 1
  fi
  windows_deps=$(tail -n 1 "$deps_log.prefix")
  export WINEPREFIX="$PWD/build-windows/wine"
  cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCV_WINDOWS_DEPS_PREFIX="$windows_deps" -DCV_LINUX_BUILD_DIR="$PWD/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_LINE_TABLES_ONLY=ON >/dev/null
  bash scripts/with-wine.sh cmake --build build-windows -j"$jobs"
  session=(bash scripts/with-test-session.sh bash scripts/with-wine.sh)
  run_suite build-windows
  session=(bash scripts/with-test-session.sh)
  unset WINEPREFIX
fi

if [ -z "${CV_TEST_QUICK:-}" ]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/sanitizer/tsan.supp"
  for san in address thread; do
    echo "== $san sanitizer build"
    cmake -S . -B "build-$san" -DCMAKE_BUILD_TYPE=Debug -DCV_SANITIZE=$san -DCV_BUILD_UI=OFF -DCV_LINE_TABLES_ONLY=ON \
      -DCV_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build "build-$san" -j"$jobs"
    run_suite "build-$san" -LE nosan
  done
  if [ -x scripts/fuzz.sh ]; then
    echo "== fuzzing"
    # A minute per target, half that on a machine of fewer than four cores
    # (the targets share the cores, so the whole step stays a few minutes).
    fuzz_seconds=60
    if [ "$jobs" -lt 4 ]; then fuzz_seconds=30; fi
    bash scripts/fuzz.sh "${CV_FUZZ_SECONDS:-$fuzz_seconds}" || status=1
  fi
fi
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
echo
echo "$passed passed, $failed failed"
exit $status
