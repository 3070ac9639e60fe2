#!/usr/bin/env bash
# Runs a command on the test session's headless Wayland compositor instead of
# its X server: GTK gets only the Wayland display (no X display to fall back
# on), and CV_EXPECT_DISPLAY=wayland tells the GUI tests to check that.
#   scripts/on-wayland.sh COMMAND [ARGS...]   (inside scripts/with-test-session.sh)
set -euo pipefail
if [ -z "${CV_TEST_WAYLAND_DISPLAY:-}" ]; then
  echo "on-wayland: no Wayland compositor in this session (run inside scripts/with-test-session.sh;" \
    "scripts/bootstrap.sh installs weston)" >&2
  exit 1
fi
export WAYLAND_DISPLAY="$CV_TEST_WAYLAND_DISPLAY"
export GDK_BACKEND=wayland
export CV_EXPECT_DISPLAY=wayland
unset DISPLAY
exec "$@"
