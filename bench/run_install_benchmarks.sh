#!/usr/bin/env bash
# Builds and runs the installation and launching benchmarks, each printing its
# ratio against the command-line tools run side by side.
#   bench/run_install_benchmarks.sh          full size (1 GiB and 4 GiB archives, 100,000 files)
#   bench/run_install_benchmarks.sh quick    small sizes, for a smoke run
# Generated data lives under /tmp/cv-bench-* and is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CV_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCV_BUILD_UI=OFF -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target sha256_bench find_executable_bench install_pipeline_bench
if [ "${1:-}" = quick ]; then
  "$build/bin/sha256_bench" 64
  "$build/bin/find_executable_bench" 10000
  "$build/bin/install_pipeline_bench" 32
  "$build/bin/install_pipeline_bench" 64 large
else
  "$build/bin/sha256_bench"
  "$build/bin/find_executable_bench"
  "$build/bin/install_pipeline_bench"
  "$build/bin/install_pipeline_bench" 4096 large
fi
