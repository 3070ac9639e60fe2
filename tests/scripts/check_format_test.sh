#!/usr/bin/env bash
# The formatting check on files of its own: a file laid out as the
# repository's files are passes, include blocks as this code writes them
# (the file's own header, then system, then project headers; <windows.h> in a
# block ahead of the Windows headers that need it) are left as they are,
# and drifting files are named with a failing status.
#   check_format_test.sh PATH/TO/check-format.sh
set -uo pipefail
script=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

# expect NAME STATUS OUTPUT_PATTERN FILE...: runs the check on the files.
expect() {
  local name=$1 status=$2 pattern=$3 out rc
  shift 3
  out=$(bash "$script" "$@" 2>&1)
  rc=$?
  if [ "$rc" -ne "$status" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL $name: expected status $status and /$pattern/, got $rc:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

cat >"$dir/tidy.cpp" <<'SRC'
#include "platform/folders.h"

#include <windows.h>

#include <bcrypt.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "platform/random.h"

namespace cv {

int Sum(const std::vector<int>& values) {
  int total = 0;
  for (int v : values) total += v;
  return total;
}

}  // namespace cv
SRC
cat >"$dir/spaced.cpp" <<'SRC'
namespace cv {
int  Twice( int v ){ return 2*v; }
}
SRC
expect tidy_file_passes 0 '^check-format: 1 files match' "$dir/tidy.cpp"
expect drifting_file_is_named 1 "^  $dir/spaced.cpp\$" "$dir/tidy.cpp" "$dir/spaced.cpp"
expect missing_file_is_named 1 "^  $dir/absent.cpp\$" "$dir/absent.cpp"
# Without clang-format 14 the check says so instead of passing: every
# other program it uses stays on the path.
mkdir "$dir/bin"
for tool in bash dirname git xargs sort grep; do ln -s "$(command -v "$tool")" "$dir/bin/$tool"; done
PATH="$dir/bin" expect formatter_missing 2 'clang-format-14 not found' "$dir/tidy.cpp"

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
