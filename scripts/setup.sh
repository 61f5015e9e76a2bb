#!/usr/bin/env bash
# Installs what Tesselbox needs on Debian 12, as root or through sudo. Safe to run again: apt and
# npm only add what is missing.
#   bash scripts/setup.sh                everything: build, window, tests, benchmarks, package
#   bash scripts/setup.sh package        only what the programs and their Debian package need
#   bash scripts/setup.sh --list [package]   prints those Debian packages, one a line; installs nothing
set -euo pipefail
cd "$(dirname "$0")/.."

# The programs and their Debian package (scripts/package.sh): compilers and build tools, the
# libraries the code includes, and what cpack's Debian generator runs (dpkg-shlibdeps and
# dpkg-buildflags of dpkg-dev, file to find the binaries).
PACKAGE=(
  build-essential cmake ninja-build pkg-config ccache dpkg-dev file
  nlohmann-json3-dev libcli11-dev libcurl4-openssl-dev libzip-dev libisal-dev libpcre2-dev
  libjpeg-dev libturbojpeg0-dev libspng-dev libpng-dev libwebp-dev
  libtinygltf-dev libglm-dev
  liblz4-dev liblzma-dev zlib1g-dev libsquish-dev libssl-dev
  qt6-base-dev libqt6opengl6-dev libgl-dev
)

# The window as a person uses it, and the tests: software OpenGL (llvmpipe) where there is no
# GPU driver, a font, Qt's French texts, the image formats Qt reads besides its own.
WINDOW=(
  libgl1-mesa-dri fonts-dejavu-core qt6-translations-l10n qt6-image-formats-plugins
)

# The tests and benchmarks: GoogleTest, the loopback HTTP server, the package's checkers, the
# comparison of the benchmarks (gltfpack), and Node for the Khronos glTF validator, fetched from
# the npm registry over TLS (a Node that is already there, with its npm, is kept: Debian's npm
# would not install beside another vendor's Node).
TESTS=(
  libgtest-dev libgmock-dev libcpp-httplib-dev
  lintian desktop-file-utils appstream
  gltfpack
  ca-certificates nodejs npm
  # A virtual X display for what a person sees (the window's screenshots, tests/app/screens.sh;
  # the package browser's 3D view, scripts/on-display.sh): a display server, a window manager, a
  # driver for keys and clicks, a root window query and a screen grabber; a private session bus
  # for the window's desktop notifications (the tests run their own notification service on it;
  # dunst shows them for the screenshots).
  xvfb xauth openbox xdotool x11-utils x11-apps imagemagick dbus-daemon dunst
)

case "${1:-}" in
  --list)
    if [ "${2:-}" = package ]; then printf '%s\n' "${PACKAGE[@]}"
    else printf '%s\n' "${PACKAGE[@]}" "${WINDOW[@]}" "${TESTS[@]}"; fi
    exit 0 ;;
  package) wanted=("${PACKAGE[@]}") ;;
  "") wanted=("${PACKAGE[@]}" "${WINDOW[@]}" "${TESTS[@]}") ;;
  *) echo "usage: bash scripts/setup.sh [package | --list [package]]" >&2; exit 2 ;;
esac

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
# sudo keeps only a few variables: the frontend is passed through env.
APT=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -qq)

# Only what is missing is installed; the package lists are fetched when something is.
missing=()
for name in "${wanted[@]}"; do
  case $name in nodejs | npm) command -v node >/dev/null && command -v npm >/dev/null && continue ;; esac
  dpkg-query -W -f '${Status}\n' "$name" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$name")
done
if [ ${#missing[@]} -gt 0 ]; then
  "${APT[@]}" update
  "${APT[@]}" install --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "${1:-}" = package ]; then exit 0; fi
if [ ! -d tests/validator/node_modules/gltf-validator ]; then
  npm ci --prefix tests/validator --no-audit --no-fund --loglevel=error
fi
