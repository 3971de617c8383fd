#!/usr/bin/env bash
# Cross-builds for 64-bit Windows with mingw-w64, in build-win/: zubrel32.exe (the window),
# zubrel32-station.exe (the station window) and zubrel32-flash.exe (the command line), each
# linked statically with no DLL beside it, and the tests. Writes into dist/
# zubrel32-<version>-win64.zip (the programs, the command line's manual
# as text, WINDOWS.txt for the person who unpacks it, the licence notices) and zubrel32-<version>-win64.msi, which
# installs the same files. Needs the packages that scripts/install-deps.sh installs; the tests
# run under Wine with
#   ctest --test-dir build-win
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-win
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"

version=$(sed -n 's/^project(Zubrel32 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=zubrel32-$version-win64
stage=$build/zip/$name
rm -rf "$build/zip"
mkdir -p "$stage" dist

x86_64-w64-mingw32-strip -o "$stage/zubrel32.exe" "$build/Zubrel32Windows/zubrel32.exe"
x86_64-w64-mingw32-strip -o "$stage/zubrel32-flash.exe" "$build/cli/zubrel32-flash.exe"
x86_64-w64-mingw32-strip -o "$stage/zubrel32-station.exe" \
    "$build/Zubrel32StationWindows/zubrel32-station.exe"

# Text files with CRLF line ends, as every Windows editor shows them.
crlf() { sed 's/\r*$/\r/'; }
versioned() { sed "s/@PROJECT_VERSION@/$version/g" "$1"; }
# The manual page's Windows lines, rendered as text.
versioned packaging/man/zubrel32-flash.1.scd |
    awk -v platform=windows -f packaging/man/for-platform.awk | scdoc |
    MANWIDTH=80 man --nh --nj -l -Tutf8 - 2>/dev/null | col -bx | crlf >"$stage/zubrel32-flash.txt"
versioned packaging/windows/WINDOWS.txt | crlf >"$stage/WINDOWS.txt"
crlf <LICENSE >"$stage/LICENSE.txt"
crlf <packaging/copyright >"$stage/COPYRIGHT.txt"
# The mingw-w64 runtime and its threads library are linked into the program.
crlf </usr/share/doc/mingw-w64-common/copyright >"$stage/COPYRIGHT-mingw-w64.txt"

rm -f "dist/$name.zip"
(cd "$build/zip" && TZ=UTC zip -q -X -r "../../dist/$name.zip" "$name")
echo "dist/$name.zip"

# The installer holds the same files as the zip.
wixl -a x64 -D "Version=$version" -D "Stage=$stage" -o "dist/$name.msi" packaging/windows/zubrel32.wxs
echo "dist/$name.msi"
