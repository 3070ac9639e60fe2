#!/usr/bin/env bash
# Builds the Windows launcher and its installer from these sources with
# mingw-w64: installs what is missing (scripts/bootstrap-windows.sh), then
# configures and builds build-windows/. The results:
#   build-windows/bin/corvessa-vevururovaz-launcher.exe
#   build-windows/bin/corvessa-vevururovaz-launcher-setup.exe
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${CV_JOBS:-$(nproc)}
deps=$(bash scripts/bootstrap-windows.sh | tail -n 1)
# Listing the test programs runs them under Wine: give Wine a prefix of the
# build's own.
export WINEPREFIX="$PWD/build-windows/wine"
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCV_WINDOWS_DEPS_PREFIX="$deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
bash scripts/with-wine.sh cmake --build build-windows -j"$jobs"
ls -l build-windows/bin/corvessa-vevururovaz-launcher.exe build-windows/bin/corvessa-vevururovaz-launcher-setup.exe
