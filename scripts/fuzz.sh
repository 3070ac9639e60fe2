#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 60), as many at once as there are cores. A crash, leak or sanitizer report
# fails the run and leaves its reproducer in BUILD/findings/NAME/ (BUILD is
# build-fuzz unless CV_FUZZ_BUILD names another folder).
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${CV_JOBS:-$(nproc)}
build=${CV_FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_LINE_TABLES_ONLY=ON -DCV_SANITIZE=fuzzer \
  -DCV_BUILD_FUZZERS=ON -DCV_BUILD_UI=OFF -DCV_BUILD_BENCHMARKS=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
targets=()
for bin in "$build"/bin/*_fuzz; do
  [ -x "$bin" ] && targets+=("$bin")
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi

fail=0
names=()
for bin in "${targets[@]}"; do
  name=$(basename "$bin" _fuzz)
  work="$build/work/$name"
  findings="$build/findings/$name"
  rm -f "$build/$name.rc"
  mkdir -p "$work" "$findings"
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$work/"; fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  (
    set +e
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$findings/" \
      "$work" >"$build/$name.log" 2>&1
    echo $? >"$build/$name.rc"
  ) &
  names+=("$name")
done
wait
for name in "${names[@]}"; do
  if [ "$(cat "$build/$name.rc" 2>/dev/null)" = "0" ]; then
    echo "fuzz $name: clean for ${seconds}s"
  else
    echo "fuzz $name: FAILED (see $build/$name.log)"
    tail -n 40 "$build/$name.log"
    fail=1
  fi
done
exit $fail
