#!/usr/bin/env bash
# Builds the Debian package tesselbox_<version>_amd64.deb into the project folder, from a release
# build in build-package/ made with Debian's hardening flags. Install it with
# `apt-get install ./tesselbox_<version>_amd64.deb` (as root, or through sudo). Installs only what
# the build and the package need, not what the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh package
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
CFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CFLAGS CXXFLAGS LDFLAGS
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DTESSELBOX_TESTS=OFF
cmake --build build-package --target tesselbox tesselbox-cli tesselbox_gzipped
(cd build-package && cpack -G DEB)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-package/CMakeCache.txt)
cp "build-package/tesselbox_${version}_amd64.deb" .
echo "Paquet : tesselbox_${version}_amd64.deb"
