#!/usr/bin/env bash
# Installs everything Tesselbox needs to build and test on Debian 12.
# Safe to run again: apt and npm only add what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config ccache git ca-certificates \
  nlohmann-json3-dev libcli11-dev libcurl4-openssl-dev libzip-dev libisal-dev libpcre2-dev \
  libturbojpeg0-dev libspng-dev libpng-dev libwebp-dev libtinygltf-dev libstb-dev libglm-dev \
  liblz4-dev liblzma-dev zlib1g-dev libsquish-dev \
  libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev \
  gltfpack \
  qt6-base-dev qt6-translations-l10n fonts-dejavu-core \
  libqt6opengl6-dev libgl-dev libgl1-mesa-dri qt6-image-formats-plugins \
  dpkg-dev lintian desktop-file-utils appstream \
  >/dev/null

# A virtual X display for what a person sees (the window's screenshots, tests/app/screens.sh; the
# package browser's 3D view, scripts/on-display.sh): a display server, a window manager, a
# driver for keys and clicks, a root window query and a screen grabber; a private session bus
# for the window's desktop notifications (the tests run their own notification service on it;
# dunst shows them for the screenshots).
$SUDO apt-get install -y -qq --no-install-recommends \
  xvfb xauth openbox xdotool x11-utils x11-apps imagemagick dbus-daemon dunst \
  >/dev/null

# Node runs the Khronos glTF validator in the tests.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
if [ ! -d tests/validator/node_modules/gltf-validator ]; then
  npm ci --prefix tests/validator --no-audit --no-fund --loglevel=error
fi
