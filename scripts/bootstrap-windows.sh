#!/usr/bin/env bash
# Installs what the Windows build and its tests need on Debian 12: the
# mingw-w64 cross toolchain, Wine and NSIS from Debian's packages, and the
# launcher's libraries cross-built as static libraries from Debian's own
# source packages. The libraries go to a cache folder outside the checkout,
# keyed by their versions and the flags below, so a second run takes seconds.
# Idempotent; never upgrades an installed package. Runs as root, or through
# sudo when it is not.
#
# Prints the libraries' prefix as the last line of its standard output; the
# build itself is logged to standard error.
#   CV_WINDOWS_DEPS   cache folder (default /var/cache/cv-windows-deps)
#   CV_JOBS           parallel compile jobs (default: the core count, at most 6)
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
log() { echo "bootstrap-windows: $*" >&2; }

PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
  wine wine64 fonts-wine
  nsis
  googletest dpkg-dev cmake make xz-utils
  xvfb xauth xdotool x11-utils imagemagick python3 openssl
)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -ne 0 ]; then
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q >&2
  $SUDO apt-get install -y -q --no-upgrade --no-install-recommends "${missing[@]}" >&2
fi

# ---- the libraries: versions, where each comes from, and every build flag.
# Changing any value here gives a new cache key and so a fresh build.
HOST=x86_64-w64-mingw32
CC_BIN=$HOST-gcc-posix
CXX_BIN=$HOST-g++-posix
ZLIB=(zlib bookworm 1.2.13)
MBEDTLS=(mbedtls trixie 3.6)
LIBZIP=(libzip bookworm 1.7.3)
CURL=(curl bookworm 7.88.1)
WX=(wxwidgets3.2 bookworm 3.2.2)
JSON=(nlohmann-json3 bookworm 3.11.2)
DEFLATE=(libdeflate bookworm 1.14)
COMMON_CMAKE=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)
MBEDTLS_FLAGS=(-DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF -DGEN_FILES=OFF -DUSE_SHARED_MBEDTLS_LIBRARY=OFF)
LIBZIP_FLAGS=(-DENABLE_WINDOWS_CRYPTO=ON -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF
  -DENABLE_OPENSSL=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF
  -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF)
CURL_FLAGS=(-DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON -DCURL_CA_BUNDLE=none
  -DCURL_CA_PATH=none -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DCURL_DISABLE_LDAP=ON -DCURL_STATICLIB=ON -DENABLE_UNICODE=ON)
WX_FLAGS=(--with-msw --disable-shared --with-zlib=sys --with-regex=builtin --without-libpng --without-libjpeg
  --without-libtiff --without-expat --without-liblzma --without-opengl --disable-html --disable-xrc
  --disable-aui --disable-propgrid --disable-ribbon --disable-stc --disable-richtext --disable-mediactrl
  --disable-webview --disable-webrequest --disable-svg --disable-precomp-headers --disable-debug_info
  --disable-tests --disable-sound)
GTEST_FLAGS=(-Dgtest_disable_pthreads=OFF -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON)

jobs=${CV_JOBS:-$(nproc)}
if [ "$jobs" -gt 6 ]; then jobs=6; fi
cache=${CV_WINDOWS_DEPS:-/var/cache/cv-windows-deps}
compiler_version=$($CXX_BIN --version | head -n 1)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
key=$(printf '%s\n' "$compiler_version" "$gtest_version" "${ZLIB[*]}" "${MBEDTLS[*]}" "${LIBZIP[*]}" \
  "${CURL[*]}" "${WX[*]}" "${JSON[*]}" "${DEFLATE[*]}" "${COMMON_CMAKE[*]}" "${MBEDTLS_FLAGS[*]}" "${LIBZIP_FLAGS[*]}" \
  "${CURL_FLAGS[*]}" "${WX_FLAGS[*]}" "${GTEST_FLAGS[*]}" | sha256sum | cut -c1-16)
prefix=$cache/$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

$SUDO mkdir -p "$cache"
$SUDO chown "$(id -u):$(id -g)" "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
started=$SECONDS
work=$cache/work-$key
rm -rf "$work" "$prefix"
mkdir -p "$work/src" "$prefix"

# ---- source packages through a temporary deb-src entry whose URIs are those
# of this machine's own Debian entry.
uris=$(bash scripts/debian-source-uris.sh /etc/apt bookworm)
if [ -z "$uris" ]; then
  log "no Debian package source on this machine to take the source URIs from"
  exit 1
fi
# The entry and the package lists it brings live in the work folder only, so
# the machine's own sources and lists (and so what apt installs) stay as they
# were; the folder goes once the sources are unpacked.
aptdir=$work/apt
srclist=$aptdir/cv-windows-src.sources
mkdir -p "$aptdir/lists/partial" "$aptdir/archives/partial"
cat >"$srclist" <<SRC
Types: deb-src
URIs: $uris
Suites: bookworm bookworm-updates trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
APT=(apt-get -q -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir"
  -o "Dir::Etc::SourceList=$srclist" -o "Dir::Etc::SourceParts=-")
log "fetching the source package lists"
"${APT[@]}" update >&2

# fetch NAME SUITE UPSTREAM: unpacks the newest revision of the upstream
# version the lists offer (SUITE is where it is expected) into $work/src/NAME,
# or an older revision of it when the archive no longer serves the newest.
fetch() {
  local name=$1 suite=$2 upstream=$3 v
  local versions
  versions=$("${APT[@]/apt-get/apt-cache}" showsrc "$name" 2>/dev/null | sed -n 's/^Version: //p' | sort -ruV)
  mkdir -p "$work/dl/$name"
  for v in $versions; do
    case "${v#*:}" in
      "$upstream"*) ;;
      *) continue ;;
    esac
    if (cd "$work/dl/$name" && "${APT[@]}" source "$name=$v" >&2); then
      local dir
      dir=$(find "$work/dl/$name" -mindepth 1 -maxdepth 1 -type d | head -n 1)
      mv "$dir" "$work/src/$name"
      log "$name $v"
      return 0
    fi
    rm -rf "${work:?}/dl/$name"/*
  done
  log "no source of $name $upstream found in $suite"
  return 1
}
for lib in ZLIB MBEDTLS LIBZIP CURL WX JSON DEFLATE; do
  declare -n spec=$lib
  fetch "${spec[0]}" "${spec[1]}" "${spec[2]}"
  unset -n spec
done
rm -rf "$aptdir" "$work/dl"

# ---- the cross builds
toolchain=$PWD/cmake/mingw-w64-x86_64.cmake
cmake_build() {
  local name=$1 src=$2
  shift 2
  local t=$SECONDS
  cmake -S "$src" -B "$work/build/$name" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCV_WINDOWS_DEPS_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" "${COMMON_CMAKE[@]}" "$@" >&2
  cmake --build "$work/build/$name" -j"$jobs" >&2
  cmake --install "$work/build/$name" >&2
  log "$name built in $((SECONDS - t)) s"
}
export CV_WINDOWS_NO_EMULATOR=1

# zlib's CMake always builds a DLL as well: build and install the static one.
t=$SECONDS
cmake -S "$work/src/zlib" -B "$work/build/zlib" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCV_WINDOWS_DEPS_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" "${COMMON_CMAKE[@]}" >&2
cmake --build "$work/build/zlib" --target zlibstatic -j"$jobs" >&2
mkdir -p "$prefix/include" "$prefix/lib"
cp "$work/src/zlib/zlib.h" "$work/build/zlib/zconf.h" "$prefix/include/"
cp "$work/build/zlib/libzlibstatic.a" "$prefix/lib/libz.a"
log "zlib built in $((SECONDS - t)) s"

# libdeflate 1.14 builds with its own makefile, which knows mingw by the
# compiler's target and then names its static library libdeflatestatic.lib;
# only that library is made.
t=$SECONDS
make -C "$work/src/libdeflate" CC=$CC_BIN AR=$HOST-ar libdeflatestatic.lib -j"$jobs" >&2
cp "$work/src/libdeflate/libdeflate.h" "$prefix/include/"
cp "$work/src/libdeflate/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
log "libdeflate built in $((SECONDS - t)) s"

cmake_build mbedtls "$work/src/mbedtls" "${MBEDTLS_FLAGS[@]}"
cmake_build libzip "$work/src/libzip" "${LIBZIP_FLAGS[@]}"
cmake_build curl "$work/src/curl" "${CURL_FLAGS[@]}"
cmake_build json "$work/src/nlohmann-json3" -DJSON_BuildTests=OFF -DJSON_Install=ON
cmake_build googletest /usr/src/googletest "${GTEST_FLAGS[@]}"

t=$SECONDS
mkdir -p "$work/build/wx"
(cd "$work/build/wx" &&
  "$work/src/wxwidgets3.2/configure" --host=$HOST --prefix="$prefix" CC=$CC_BIN CXX=$CXX_BIN \
    CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" "${WX_FLAGS[@]}" >&2 &&
  make -j"$jobs" >&2 && make install >&2)
log "wxWidgets built in $((SECONDS - t)) s"

rm -rf "$work"
touch "$prefix/.complete"
log "libraries ready in $prefix after $((SECONDS - started)) s"
echo "$prefix"
