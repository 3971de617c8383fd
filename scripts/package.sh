#!/usr/bin/env bash
# Builds the Debian packages zubrel32-flash, zubrel32 and zubrel32-devicesim
# (<name>_<version>_<arch>.deb) into dist/, with CPack, from their own Release build in
# build-pkg/ (no tests), and beside them the Ansible collection zubrel32.fleet
# (zubrel32-fleet-<version>.tar.gz). Installs what is missing first.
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
rm -f build-pkg/zubrel32*.deb
(cd build-pkg && cpack -G DEB >/dev/null)

mkdir -p dist
rm -f dist/zubrel32*.deb dist/zubrel32-fleet-*.tar.gz
cp build-pkg/zubrel32*.deb dist/
# The collection's version is the packages'.
grep -qx "version: $(dpkg-deb -f dist/zubrel32-flash_*.deb Version)" ansible/galaxy.yml || {
    echo "ansible/galaxy.yml: set version to the packages' version" >&2
    exit 1
}
# Built from a copy that holds the project's LICENSE too, which the collection's licence names.
rm -rf build-pkg/collection
cp -r ansible build-pkg/collection
cp LICENSE build-pkg/collection/LICENSE
ANSIBLE_HOME="$PWD/build-pkg/ansible-home" ANSIBLE_LOCAL_TEMP="$PWD/build-pkg/ansible-tmp" \
    ansible-galaxy collection build build-pkg/collection --output-path dist --force >/dev/null
# The listing is read whole: grep -q would stop at the match and leave tar a broken pipe.
tar -tzf dist/zubrel32-fleet-*.tar.gz | grep -x LICENSE >/dev/null || {
    echo "the collection's tarball holds no LICENSE" >&2
    exit 1
}
ls dist/zubrel32*.deb dist/zubrel32-fleet-*.tar.gz
