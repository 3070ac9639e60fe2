#!/usr/bin/env bash
# The one test command: installs what is missing, configures, builds and runs
# every test inside a private test session (X server, session bus, keyring).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
bash scripts/with-test-session.sh ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600
