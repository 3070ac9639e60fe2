#!/usr/bin/env bash
# Runs a command inside a private desktop session made for tests: its own
# HOME and XDG folders, a session bus with an unlocked gnome-keyring, an X
# server (Xvfb) with a window manager, a tray host and a notification daemon.
# A headless Wayland compositor (weston) runs beside them; its display is in
# CV_TEST_WAYLAND_DISPLAY, not WAYLAND_DISPLAY, so programs use X unless run
# through scripts/on-wayland.sh.
# Nothing of the real user's files or desktop is touched.
#   scripts/with-test-session.sh COMMAND [ARGS...]
# CV_SESSION_HOME, when set, names a folder kept across sessions to use as
# HOME instead of a fresh one (the run command keeps its keyring and data
# there); everything else stays private to the session.
set -euo pipefail

if [ -z "${CV_IN_TEST_SESSION:-}" ]; then
  session_root=$(mktemp -d /tmp/cv-session-XXXXXX)
  export CV_SESSION_ROOT="$session_root"
  export HOME="${CV_SESSION_HOME:-$session_root/home}"
  export XDG_DATA_HOME="$HOME/.local/share"
  export XDG_CONFIG_HOME="$HOME/.config"
  export XDG_CACHE_HOME="$HOME/.cache"
  export XDG_RUNTIME_DIR="$session_root/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  export CV_IN_TEST_SESSION=1
  trap 'rm -rf "$session_root"' EXIT
  dbus-run-session -- "$0" "$@"
  exit $?
fi

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Unlocked keyring: an empty password on standard input (an empty stdin does
# not unlock it).
eval "$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true

# X server on a free display number.
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$CV_SESSION_ROOT/xvfb.log" 2>&1 &
    pids+=($!)
    export DISPLAY=":$n"
    break
  fi
done
for _ in $(seq 1 100); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.05
done

openbox >"$CV_SESSION_ROOT/openbox.log" 2>&1 &
pids+=($!)
# Wait for the window manager to claim the screen.
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done
trayer --edge top --align right --widthtype request --height 24 >"$CV_SESSION_ROOT/trayer.log" 2>&1 &
pids+=($!)
dunst >"$CV_SESSION_ROOT/dunst.log" 2>&1 &
pids+=($!)

# Headless Wayland compositor; the socket lives in the private runtime folder.
unset WAYLAND_DISPLAY
wayland_socket=cv-wayland-0
weston --backend=headless-backend.so --socket="$wayland_socket" --idle-time=0 \
  >"$CV_SESSION_ROOT/weston.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  [ -S "$XDG_RUNTIME_DIR/$wayland_socket" ] && break
  sleep 0.05
done
if [ -S "$XDG_RUNTIME_DIR/$wayland_socket" ]; then
  export CV_TEST_WAYLAND_DISPLAY="$wayland_socket"
fi

set +e
"$@"
rc=$?
set -e
exit $rc
