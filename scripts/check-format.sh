#!/usr/bin/env bash
# Checks every C++ file git tracks against the repository's .clang-format
# with Debian 12's clang-format 14 and lists the files whose layout drifts
# from it. Changes nothing. Exit status 0 when every file matches, 1 when
# any drifts (or cannot be read), 2 when clang-format 14 is missing.
#   scripts/check-format.sh            every tracked C++ file
#   scripts/check-format.sh FILE...    only these files
# To see what a file would become: clang-format-14 --style=file FILE | diff FILE -
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

formatter=clang-format-14
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "check-format: $formatter not found (scripts/bootstrap.sh installs it)" >&2
  exit 2
fi

# Every file is held to the repository's own style, wherever it lies.
style="file:$root/.clang-format"
if [ "$#" -gt 0 ]; then
  files=("$@")
else
  cd "$root"
  mapfile -t files < <(git ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp')
fi

# Several files per clang-format run, several runs at a time; each run names
# the files of its share that drift.
check_share='style=$1; shift; for f; do "$0" --style="$style" --dry-run --Werror "$f" >/dev/null 2>&1 || printf "%s\n" "$f"; done'
mapfile -t drifted < <(printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "${CV_JOBS:-4}" bash -c "$check_share" "$formatter" "$style" | sort)

if [ "${#drifted[@]}" -eq 0 ]; then
  echo "check-format: ${#files[@]} files match .clang-format"
  exit 0
fi
echo "check-format: ${#drifted[@]} of ${#files[@]} files do not match .clang-format:"
printf '  %s\n' "${drifted[@]}"
exit 1
