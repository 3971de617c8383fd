#!/usr/bin/env bash
# Builds the Debian package zubrel32_<version>_<arch>.deb into dist/, with CPack, from its own
# Release build in build-pkg/ (no tests). Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# Debian's hardening flags; dates in the manual pages from the last commit, so that a rebuild of
# the same commit gives the same files.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH

cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUBREL32_BUILD_TESTS=OFF \
    -DZUBREL32_PACKAGE=ON -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build build-pkg -j 2
rm -f build-pkg/zubrel32_*.deb
(cd build-pkg && cpack -G DEB >/dev/null)

mkdir -p dist
rm -f dist/zubrel32_*.deb
cp build-pkg/zubrel32_*.deb dist/
ls dist/zubrel32_*.deb
