#!/usr/bin/env bash
# Prints the archive URIs (space-separated, each once, in the order found)
# of the binary ("deb") sources for one Debian release in an apt
# configuration folder: deb822 stanzas in sources.list.d/*.sources and
# one-line entries in sources.list and sources.list.d/*.list. Suites other
# than the release itself (RELEASE-security, RELEASE-updates) do not count.
# Prints nothing when there is none.
#   scripts/debian-source-uris.sh APT_FOLDER RELEASE
set -euo pipefail
apt_dir=$1
release=$2

{
  for f in "$apt_dir"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # One stanza per paragraph; field names ignore case; a line starting
    # with a blank continues the field before it.
    awk -v want="$release" '
      function flush() {
        if ((" " types " ") ~ /[ \t]deb[ \t]/ && (" " suites " ") ~ ("[ \t]" want "[ \t]") && enabled != "no")
          print uris
        types = ""; suites = ""; uris = ""; enabled = ""; key = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]/ { if (key == "uris") uris = uris " " $0; next }
      {
        key = tolower(substr($0, 1, index($0, ":") - 1))
        value = substr($0, index($0, ":") + 1)
        if (key == "types") types = value
        else if (key == "suites") suites = value
        else if (key == "uris") uris = value
        else if (key == "enabled") { enabled = tolower(value); gsub(/[ \t]/, "", enabled) }
      }
      END { flush() }
    ' "$f"
  done
  for f in "$apt_dir"/sources.list "$apt_dir"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # deb [options] URI SUITE COMPONENTS...
    awk -v want="$release" '
      { sub(/#.*/, "") }
      $1 != "deb" { next }
      {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == want) print $i
      }
    ' "$f"
  done
} | tr -s ' \t' '\n\n' | sed '/^$/d' | awk '!seen[$0]++' | paste -sd' ' -
