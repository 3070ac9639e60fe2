#!/usr/bin/env bash
# Runs every benchmark in one sitting and prints each figure as a ratio to its
# baseline, run side by side on this machine. Release build in build-bench/.
# The results also go to build-bench/results.txt.
#   scripts/bench.sh          full sizes (1 GiB archives, 100,000 files)
#   scripts/bench.sh quick    small sizes, for a smoke run
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCV_BUILD_UI=ON -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target sha256_bench find_executable_bench install_pipeline_bench \
  ipc_relay_bench game_start_bench startup_bench minimal_wx_frame corvessa-vevururovaz-launcher

quick=${1:-}
out="$build/results.txt"
{
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
  echo "date: $(date -u +%Y-%m-%dT%H:%MZ)"
  echo
  echo "== SHA-256 of a file against openssl dgst -sha256 (and the Windows build's under Wine, when it is built)"
  sha_mib=1024
  if [ "$quick" = quick ]; then sha_mib=64; fi
  windows_sha=build-windows/bin/windows_sha256_time.exe
  if [ -f "$windows_sha" ] && command -v wine >/dev/null; then
    WINEPREFIX="$PWD/build-windows/wine" bash scripts/with-wine.sh "$build/bin/sha256_bench" "$sha_mib" "$PWD/$windows_sha"
  else
    "$build/bin/sha256_bench" "$sha_mib"
  fi
  echo
  echo "== game program discovery against find -iname '*.exe'"
  if [ "$quick" = quick ]; then "$build/bin/find_executable_bench" 10000; else "$build/bin/find_executable_bench"; fi
  echo
  echo "== install pipeline against curl -o, openssl dgst and unzip -o -q, and against curl -o + cp -r"
  if [ "$quick" = quick ]; then "$build/bin/install_pipeline_bench" 32; else "$build/bin/install_pipeline_bench"; fi
  echo
  echo "== install pipeline on an archive of a few very large files"
  if [ "$quick" = quick ]; then "$build/bin/install_pipeline_bench" 64 large; else "$build/bin/install_pipeline_bench" 4096 large; fi
  echo
  echo "== game request relayed through the launcher against the same request sent straight to the server"
  if [ "$quick" = quick ]; then "$build/bin/ipc_relay_bench" 200; else "$build/bin/ipc_relay_bench"; fi
  echo
  echo "== Play to the game's hello: the Windows demo game under Wine (prefix made, and first use) against the Linux demo game"
  # Wine's sockets belong to its server: a private network namespace when
  # one can be made, so that no server of another run serves this one.
  if unshare -n true 2>/dev/null; then
    unshare -n bash -c 'ip link set lo up && exec "$@"' bench "$build/bin/game_start_bench" ${quick:+3}
  else
    "$build/bin/game_start_bench" ${quick:+3}
  fi
  echo
  echo "== start-up and idle memory against a minimal wx program"
  bash scripts/with-test-session.sh "$build/bin/startup_bench"
} 2>&1 | tee "$out"
