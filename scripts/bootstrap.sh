#!/usr/bin/env bash
# Installs every build and test dependency of the launcher on Debian 12.
# Idempotent: packages already present are left alone, the trixie pin is
# written once. Runs as root, or through sudo when it is not.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

# Build and test packages taken from Debian 12 itself.
PACKAGES=(
  build-essential cmake pkg-config git ca-certificates
  libwxgtk3.2-dev libgtk-3-dev
  libcurl4-openssl-dev libssl-dev
  libzip-dev zlib1g-dev libdeflate-dev zip unzip
  nlohmann-json3-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11 libglib2.0-bin libglib2.0-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openssl python3
  xvfb xauth x11-utils x11-xserver-utils xdotool openbox trayer weston
  dunst libnotify-bin imagemagick
  clang libclang-rt-14-dev clang-format-14
  python3-pyatspi at-spi2-core libatk-adaptor
  util-linux procps
  libnss-wrapper curl
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64 fonts-wine
)

# mbedTLS 3.6 comes from Debian 13, pinned low so nothing else moves.
MBEDTLS_PACKAGES=(libmbedtls-dev libmbedtls21 libmbedx509-7 libmbedcrypto16)

missing=()
for p in "${PACKAGES[@]}" "${MBEDTLS_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The right mbedTLS version must be installed, not merely some version.
mbed_ver=$(dpkg-query -W -f='${Version}' libmbedtls-dev 2>/dev/null || true)
case "$mbed_ver" in
  3.6*) ;;
  *) missing+=(libmbedtls-dev) ;;
esac

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive

# The trixie source uses the same mirror as the machine's own Debian source
# entry, so a machine whose sources point at a local mirror keeps using it.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
uris=$(bash "$(dirname "$0")/debian-source-uris.sh" /etc/apt "$codename")
if [ -z "$uris" ]; then
  echo "bootstrap: no Debian source entry for '$codename' found in /etc/apt; cannot add the trixie source" >&2
  exit 1
fi
trixie_source="Types: deb
URIs: $uris
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
if [ "$(cat /etc/apt/sources.list.d/trixie.sources 2>/dev/null || true)" != "$trixie_source" ]; then
  printf '%s\n' "$trixie_source" | $SUDO tee /etc/apt/sources.list.d/trixie.sources >/dev/null
fi
if [ ! -f /etc/apt/preferences.d/trixie-pin ]; then
  $SUDO tee /etc/apt/preferences.d/trixie-pin >/dev/null <<'PIN'
Package: *
Pin: release n=trixie
Pin-Priority: 100
PIN
fi

$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-upgrade --no-install-recommends "${PACKAGES[@]}"
$SUDO apt-get install -y -q --no-install-recommends -t trixie "${MBEDTLS_PACKAGES[@]}"
