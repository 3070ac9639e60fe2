#!/usr/bin/env bash
# Runs the launcher against the development account server and web server,
# seeded with the demo catalogue. Installs what is missing and builds first.
#
#   scripts/run.sh [--headless] [--once] [--fresh]
#
#   --headless  run in a private X session even when a display is available
#               (the default when $DISPLAY is empty): Xvfb, window manager,
#               tray host, notification daemon, session bus, unlocked keyring.
#               The demo player is signed in by typing into the sign-in
#               dialog, and screenshots go to .run/.
#   --once      headless only: stop everything after the screenshots instead
#               of running until Ctrl-C (exit status 0 when the main window
#               appeared).
#   --fresh     forget the demo data of earlier runs (accounts and their
#               passwords, saves, installed games, the sign-in).
#
# Everything the run keeps lives in .run/ in the repository: the server's data
# (server/: database, development CA, log with the verification codes), the
# launcher's per-user data folder (home/.local/share/CorvessaVevururovazLauncher:
# launcher.cfg, installed games), the demo accounts (accounts.json) and the
# screenshots. Ctrl-C stops the launcher and the servers.
#
# CV_BUILD_DIR and CV_RUN_DIR move the build folder (default build/) and the
# run folder (default .run/).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
run_dir=$(realpath -m "${CV_RUN_DIR:-$root/.run}")
build_dir=$(realpath -m "${CV_BUILD_DIR:-$root/build}")
export CV_RUN_DIR="$run_dir" CV_BUILD_DIR="$build_dir"
launcher="$build_dir/bin/corvessa-vevururovaz-launcher"
catalogue="$build_dir/demo-catalogue"
main_title='Corvessa Vevururovaz Launcher'
signin_title='Corvessa Vevururovaz Launcher - sign in'

headless=0
once=0
fresh=0
for a in "$@"; do
  case "$a" in
    --headless) headless=1 ;;
    --once) once=1 ;;
    --fresh) fresh=1 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $a (try --help)" >&2; exit 64 ;;
  esac
done
[ -z "${DISPLAY:-}" ] && headless=1

say() { printf '%s\n' "$*"; }

# ---------------------------------------------------------------------------
# Outside the session: install, build, then (headless) re-enter in a private
# desktop session.
if [ -z "${CV_RUN_INNER:-}" ]; then
  bash scripts/bootstrap.sh
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
  cmake --build "$build_dir" -j"$(nproc)" --target corvessa-vevururovaz-launcher demo_catalogue
  if [ "$fresh" -eq 1 ]; then
    rm -rf "$run_dir"
  fi
  mkdir -p "$run_dir/home"
  chmod 700 "$run_dir"
  export CV_RUN_INNER=1
  if [ "$headless" -eq 1 ]; then
    say "Running in a private X session (Xvfb): nothing shows on any display."
    args=("$@")
    [ "$headless" -eq 1 ] && [[ " $* " != *" --headless "* ]] && args+=(--headless)
    CV_SESSION_HOME="$run_dir/home" exec bash scripts/with-test-session.sh bash "$0" "${args[@]}"
  fi
  # With a display the launcher shows on it; only its data folder is private.
  export XDG_DATA_HOME="$run_dir/home/.local/share"
  exec bash "$0" "$@"
fi

# ---------------------------------------------------------------------------
# Inside: servers, settings, launcher.
server_dir="$run_dir/server"
mkdir -p "$server_dir" "$XDG_DATA_HOME"
data_folder="$XDG_DATA_HOME/CorvessaVevururovazLauncher"
mkdir -p "$data_folder"

server_pid=""
launcher_pid=""
monitor_pid=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$monitor_pid" ]; then kill "$monitor_pid" 2>/dev/null || true; fi
  if [ -n "$launcher_pid" ] && kill -0 "$launcher_pid" 2>/dev/null; then
    kill "$launcher_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
  fi
  [ -n "$launcher_pid" ] && wait "$launcher_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
}
trap cleanup EXIT
trap 'say ""; say "Stopping."; exit 130' INT TERM

# Demo accounts: made once per .run folder, each with a fresh random password.
accounts="$run_dir/accounts.json"
if [ ! -f "$accounts" ]; then
  (umask 077 && python3 - "$accounts" <<'PY'
import json, secrets, sys
def pw():
    return secrets.token_urlsafe(9)
accounts = [
    {"username": "demo", "password": pw(), "email": "demo@example.org", "email_verified": True,
     "is_admin": True, "role": "you: the player (and an administrator)"},
    {"username": "orrin", "password": pw(), "email": "orrin@example.org", "email_verified": True,
     "role": "a friend, playing Ember Keep"},
    {"username": "wren", "password": pw(), "email": "wren@example.org", "email_verified": True,
     "role": "has sent you a friend request"},
]
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(accounts, f, indent=2)
PY
  )
fi

# The seed of this run: the built catalogue plus the accounts, friendships and
# a message waiting for the player (delivered again on every start).
seed="$server_dir/seed.json"
(umask 077 && python3 - "$catalogue/seed.json" "$accounts" "$seed" <<'PY'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    seed = json.load(f)
with open(sys.argv[2], encoding="utf-8") as f:
    accounts = json.load(f)
seed["accounts"] = [{k: v for k, v in a.items() if k != "role"} for a in accounts]
seed["friends"] = [{"from": "orrin", "to": "demo", "accepted": True},
                   {"from": "wren", "to": "demo", "accepted": False}]
seed["messages"] = [{"from": "orrin", "to": "demo",
                     "body": "Welcome back! The north gate of Ember Keep needs you tonight."}]
with open(sys.argv[3], "w", encoding="utf-8") as f:
    json.dump(seed, f, indent=2)
PY
)

ready="$server_dir/ready.json"
rm -f "$ready"
python3 devserver/devserver.py serve --data "$server_dir" --port 0 --http-port 0 \
  --seed "$seed" --files "$catalogue/files" --ready-file "$ready" \
  >"$server_dir/stdout.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 300); do
  [ -s "$ready" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    say "The development server did not start:"; cat "$server_dir/stdout.log" >&2; exit 1
  fi
  sleep 0.1
done
if [ ! -s "$ready" ]; then
  say "The development server did not become ready within 30 s; see $server_dir/stdout.log" >&2
  exit 1
fi
read -r port http_port ca_file log_file < <(python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
print(r["port"], r["http_port"], r["ca_file"], r["log_file"])' "$ready")

admin() { python3 devserver/devserver.py admin --data "$server_dir" --files "$catalogue/files" "$@" >/dev/null; }
admin set-presence orrin ember-keep "Night watch" --age 95

cat >"$data_folder/launcher.cfg" <<CFG
# Written by scripts/run.sh for the development servers of this run.
server_host=localhost
server_port=$port
games_url=http://127.0.0.1:$http_port/games
CFG
export SSL_CERT_FILE="$ca_file"

launcher_log="$run_dir/launcher.log"
"$launcher" >"$launcher_log" 2>&1 &
launcher_pid=$!

say ""
say "Corvessa Vevururovaz Launcher is running against the development servers:"
say "  account server   localhost:$port (TLS, development CA $ca_file)"
say "  web server       http://127.0.0.1:$http_port/games"
say "  launcher data    $data_folder (launcher.cfg, installed games)"
say "  launcher output  $launcher_log"
say "  server log       $log_file"
say "                   new accounts' verification codes appear there as"
say "                   \"verification code for NAME <address>: CODE\""
say "  demo game logs   $data_folder/games/<slug>/client/demo_game.log"
say "                   (Windows demo games: Wine's output in wine.log beside it)"
say ""
say "Demo accounts (passwords made for this .run folder; --fresh makes new ones):"
python3 -c '
import json, sys
for a in json.load(open(sys.argv[1])):
    print("  %-6s %-14s %s" % (a["username"], a["password"], a["role"]))' "$accounts"
say ""

launcher_alive() { kill -0 "$launcher_pid" 2>/dev/null; }

# Waits (bounded, in tenths of a second) for a visible window whose title is
# exactly $1; prints its id.
wait_window() {
  local title=$1 tenths=$2 id
  for _ in $(seq 1 "$tenths"); do
    id=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ]; then printf '%s\n' "$id"; return 0; fi
    launcher_alive || return 1
    sleep 0.1
  done
  return 1
}

# Types into the focused field, replacing what it holds; the text goes through
# standard input so that it never shows in a process list.
type_field() {
  xdotool key --clearmodifiers ctrl+a
  printf '%s' "$1" | xdotool type --clearmodifiers --delay 15 --file -
}

# Notifications sent on the session bus, as the bus monitor recorded them.
notify_log=""
notifications_matching() {
  grep -c "string \"$1" "$notify_log" 2>/dev/null || true
}

headless_demo() {
  local user pass id fid box
  notify_log="$run_dir/notifications.log"
  dbus-monitor "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
    >"$notify_log" 2>/dev/null &
  monitor_pid=$!
  user=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["username"])' "$accounts")
  pass=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["password"])' "$accounts")

  # Either the main window (a saved sign-in worked) or the sign-in dialog.
  for _ in $(seq 1 600); do
    launcher_alive || break
    if xdotool search --onlyvisible --name "^${main_title}\$" >/dev/null 2>&1; then break; fi
    id=$(xdotool search --onlyvisible --name "^${signin_title}\$" 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ]; then
      say "Signing in as $user in the sign-in dialog..."
      xdotool windowactivate --sync "$id" 2>/dev/null || xdotool windowfocus --sync "$id" 2>/dev/null || true
      sleep 0.3
      type_field "$user"
      xdotool key Tab
      type_field "$pass"
      xdotool key Return
      break
    fi
    sleep 0.1
  done

  if ! id=$(wait_window "$main_title" 600); then
    import -window root "$run_dir/screenshot.png" 2>/dev/null || true
    say "The main window did not appear. What the screen showed: $run_dir/screenshot.png"
    say "Launcher output: $launcher_log"
    return 1
  fi
  # Give the first notification poll a moment to show its notifications.
  for _ in $(seq 1 100); do
    [ "$(notifications_matching 'Message from')" -gt 0 ] && break
    sleep 0.1
  done
  sleep 1
  import -window root "$run_dir/screenshot.png"
  say "Screenshot of the main window: $run_dir/screenshot.png"

  # The friends list with orrin's presence (F4).
  xdotool windowactivate --sync "$id" 2>/dev/null || true
  xdotool key F4
  if fid=$(wait_window "Friends" 100); then
    sleep 1
    import -window root "$run_dir/friends.png"
    say "Screenshot of the friends list: $run_dir/friends.png"
    xdotool windowactivate --sync "$fid" 2>/dev/null || true
    xdotool key Escape
  else
    say "(The friends list did not open; no friends screenshot.)"
  fi

  # Install and play the Windows demo game when the catalogue has one (played
  # through Wine; its first start prepares the player's Wine prefix), else the
  # first game of the list: the list has the focus and its first row is
  # selected at start, so Down moves to the game's row. The action button
  # installs it, then plays it; the window hides while the demo game runs and
  # comes back when it ends.
  sleep 0.5
  xdotool windowactivate --sync "$id" 2>/dev/null || true
  local slug version row folder installed=""
  read -r slug version row < <(python3 -c '
import json, sys
games = json.load(open(sys.argv[1]))["games"]
row = next((i for i, g in enumerate(games) if g.get("platform") == "windows"), 0)
print(games[row]["slug"], games[row]["version"], row)' "$catalogue/catalogue.json")
  for _ in $(seq 1 "$row"); do xdotool key Down; sleep 0.1; done
  folder="$data_folder/games/$slug"
  [ -f "$folder/.installed_version" ] && installed=$(head -n 1 "$folder/.installed_version" | tr -d '\r')
  if [ "$installed" != "$version" ]; then
    # "&Install", or "&Update" when another version is installed.
    say "Installing $slug $version..."
    if [ -d "$folder" ]; then xdotool key alt+u; else xdotool key alt+i; fi
    if box=$(wait_window "Install" 600); then
      import -window root "$run_dir/installed.png"
      xdotool windowactivate --sync "$box" 2>/dev/null || true
      xdotool key Return
    fi
  fi
  say "Playing $slug..."
  # The list is refreshed after an install: select the game's row again.
  if [ "$row" -gt 0 ]; then
    xdotool windowactivate --sync "$id" 2>/dev/null || true
    xdotool key Home
    for _ in $(seq 1 "$row"); do xdotool key Down; sleep 0.1; done
  fi
  [ "$row" -gt 0 ] && say "(A Windows build: it runs through Wine; the first start prepares Wine's folder, which takes several seconds.)"
  sleep 0.5
  xdotool windowactivate --sync "$id" 2>/dev/null || true
  local before
  before=$(notifications_matching 'Achievement unlocked')
  xdotool key alt+p
  local hidden=0
  for _ in $(seq 1 900); do
    if ! xdotool search --onlyvisible --name "^${main_title}\$" >/dev/null 2>&1; then hidden=1; break; fi
    sleep 0.1
  done
  if [ "$hidden" -eq 1 ]; then
    import -window root "$run_dir/playing.png"
    say "Screenshot while the game runs (window in the tray): $run_dir/playing.png"
    # The achievement the game unlocked is announced by a notification poll
    # (every ten seconds), while the game runs or after it has ended.
    local announced=0
    for _ in $(seq 1 250); do
      if [ "$(notifications_matching 'Achievement unlocked')" -gt "$before" ]; then announced=1; break; fi
      sleep 0.1
    done
    if [ "$announced" -eq 1 ]; then
      sleep 0.5
      import -window root "$run_dir/achievement.png"
      say "Screenshot of the achievement notification: $run_dir/achievement.png"
    else
      say "(No new achievement this time: the demo games unlock one on the first and on the third run.)"
    fi
    if wait_window "$main_title" 600 >/dev/null; then
      sleep 1
      import -window root "$run_dir/after-play.png"
      say "Screenshot after the game ended: $run_dir/after-play.png"
    fi
  else
    say "(The game did not start; see $launcher_log.)"
  fi
  return 0
}

if [ "$headless" -eq 1 ]; then
  status=0
  headless_demo || status=1
  if [ "$once" -eq 1 ]; then
    exit "$status"
  fi
  say ""
  say "Running in the private X session; press Ctrl-C to stop everything."
else
  say "Press Ctrl-C (or close the launcher) to stop everything."
fi
wait "$launcher_pid" || true
launcher_pid=""
say "The launcher has ended."
