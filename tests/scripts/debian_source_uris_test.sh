#!/usr/bin/env bash
# The bootstrap's mirror look-up against apt configuration folders of each
# format: the URIs of the release's own binary source and nothing else.
#   debian_source_uris_test.sh PATH/TO/debian-source-uris.sh
set -uo pipefail
script=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0

# case NAME RELEASE EXPECTED: runs the script on $root/NAME.
check() {
  local name=$1 release=$2 expected=$3 got
  got=$(bash "$script" "$root/$name" "$release")
  if [ "$got" != "$expected" ]; then
    echo "FAIL $name: expected '$expected', got '$got'"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
mk() { mkdir -p "$root/$1/sources.list.d"; }

# deb822, as a fresh Debian 12 installs it: the release and its updates in
# one stanza, the security archive in another.
mk deb822
cat >"$root/deb822/sources.list.d/debian.sources" <<'SRC'
Types: deb
# a comment between fields
URIs: file:/srv/mirror/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: file:/srv/mirror/debian-security
Suites: bookworm-security
Components: main
SRC
check deb822 bookworm "file:/srv/mirror/debian"

# deb822 with source-only and disabled stanzas, field names in other case,
# two URIs continued on a second line, and the stanza added for trixie.
mk deb822-mixed
cat >"$root/deb822-mixed/sources.list.d/debian.sources" <<'SRC'
Types: deb-src
URIs: file:/srv/sources/debian
Suites: bookworm
Components: main

types: deb deb-src
uris: file:/srv/one/debian
 file:/srv/two/debian
suites: bookworm
components: main

Types: deb
URIs: file:/srv/disabled/debian
Suites: bookworm
Components: main
Enabled: no
SRC
cat >"$root/deb822-mixed/sources.list.d/trixie.sources" <<'SRC'
Types: deb
URIs: file:/srv/one/debian
Suites: trixie
Components: main
SRC
check deb822-mixed bookworm "file:/srv/one/debian file:/srv/two/debian"

# One-line format with options, comments and other releases.
mk oneline
cat >"$root/oneline/sources.list" <<'SRC'
# deb file:/srv/commented/debian bookworm main
deb-src file:/srv/sources/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] file:/srv/local/debian bookworm main contrib
deb file:/srv/local/debian-security bookworm-security main
deb file:/srv/local/debian bullseye main
deb [trusted=yes] file:/srv/local/debian bookworm non-free # the same mirror again
SRC
check oneline bookworm "file:/srv/local/debian"

# Nothing for the release: no output, so the bootstrap refuses to guess.
mk none
cat >"$root/none/sources.list" <<'SRC'
deb file:/srv/local/debian bullseye main
SRC
check none bookworm ""
mk empty
check empty bookworm ""

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
