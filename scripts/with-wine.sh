#!/usr/bin/env bash
# Runs a command with a Wine prefix of its own and a persistent wineserver
# for it, started here, so that every Windows program the command runs (the
# tests under CTest) starts quickly and its sockets live in this network
# namespace: a server of the same prefix left running elsewhere would take
# them outside it, so any such server is ended first.
#   WINEPREFIX=/path/to/prefix scripts/with-wine.sh COMMAND [ARGS...]
set -euo pipefail

: "${WINEPREFIX:?WINEPREFIX names the Wine prefix to use}"
export WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
# No prompts to install Wine's Mono or Gecko.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
export WINEARCH=win64

wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
mkdir -p "$WINEPREFIX"
# Caption buttons draw as letters without the Marlett font in the prefix.
fonts="$WINEPREFIX/drive_c/windows/Fonts"
if [ -f /usr/share/wine/fonts/marlett.ttf ] && [ ! -f "$fonts/marlett.ttf" ]; then
  mkdir -p "$fonts"
  cp /usr/share/wine/fonts/marlett.ttf "$fonts/"
fi
wineserver -p
# The first program of a server starts Wine's own services, which stay as
# long as the server does: started here they hold no output pipe of the
# command (CTest would wait for them to close it).
wine wineboot.exe -u </dev/null >/dev/null 2>&1 || true
status=0
"$@" || status=$?
wineserver -k 2>/dev/null || true
exit $status
