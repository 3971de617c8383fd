#!/usr/bin/env bash
# Installs what is missing, then builds and runs every check headless:
#   1. the tests in a normal build,
#   2. clang-tidy over the project's own code,
#   3. the same tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
#   4. the fuzz target for a bounded time,
#   5. the Debian packages and the Ansible collection: built, checked by lintian, the validators
#      and ansible-doc, installed, run, purged.
# As root (and always under CI) a Windows stage follows the tests: the mingw-w64 cross build,
# its unit tests, the window's tests and the installer's under Wine, and zubrel32-flash.exe and
# zubrel32.exe under Wine on a namespace LAN.
# The end-to-end tests build private network namespaces and need root; without root they skip
# (in CI, where CI is set, they fail instead).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)
start=$(date +%s)
stage() { echo; echo "==== $1 ($(( $(date +%s) - start )) s)"; }

stage "build"
# The tests explicitly: scripts/run.sh makes its build folder without them.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUBREL32_BUILD_TESTS=ON >/dev/null
cmake --build build -j "$jobs"

stage "tests"
ctest --test-dir build --output-on-failure -j "$jobs"

if [ "$(id -u)" -eq 0 ] || [ -n "${CI:-}" ]; then
    stage "Windows: cross build, unit tests, the windows, the installer and the programs under Wine"
    bash scripts/build-windows.sh
    export WINEPREFIX=$PWD/build-win/wineprefix WINEDEBUG=-all
    # The prefixes are made once, outside every test's time limit: one for the programs without
    # a window, one for the window's tests on their virtual displays.
    [ -f "$WINEPREFIX/system.reg" ] || /usr/lib/wine/wine64 wineboot -i
    [ -f build-win/wineprefix-display/system.reg ] ||
        WINEPREFIX=$PWD/build-win/wineprefix-display /usr/lib/wine/wine64 wineboot -i
    ctest --test-dir build-win --output-on-failure -j "$jobs"
    /usr/lib/wine/wineserver -k || true
    ZUBREL32_WINDOWS_FLASH=$PWD/build-win/cli/zubrel32-flash.exe \
    ZUBREL32_WINDOWS_WINDOW=$PWD/build-win/Zubrel32Windows/zubrel32.exe \
    ZUBREL32_WINDOWS_STATION=$PWD/build-win/Zubrel32StationWindows/zubrel32-station.exe \
        ctest --test-dir build --output-on-failure \
        -R '^Windows(FlashCommandLine|Window|StationWindow)Test$'
    unset WINEPREFIX WINEDEBUG
else
    echo "Windows stage skipped: it runs the Windows program in network namespaces (needs root)"
fi

stage "static analysis"
bash scripts/lint.sh build

stage "sanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUBREL32_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"

stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
ctest --test-dir build-asan --output-on-failure -j "$jobs"
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

if [ -f scripts/fuzz.sh ]; then
    stage "fuzzing"
    bash scripts/fuzz.sh
fi

stage "Debian package"
bash scripts/check-package.sh

stage "done"
