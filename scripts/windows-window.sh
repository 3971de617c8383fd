#!/usr/bin/env bash
# zubrel32.exe from build-win/ under Wine, in a prefix of its own with a server started on this
# display (scripts/screenshot.sh --windows runs it).
cd "$(dirname "$0")/.."
export WINEPREFIX=$PWD/build-win/wineprefix-screenshot WINEDEBUG=-all
/usr/lib/wine/wineserver -k 2>/dev/null
/usr/lib/wine/wineserver -w
trap '/usr/lib/wine/wineserver -k' EXIT
# Courier New's stand-in, as in the window's tests (tests/windows/on-display.sh).
/usr/lib/wine/wine64 reg add "HKCU\\Software\\Wine\\Fonts\\Replacements" /v "Courier New" \
    /d "Liberation Mono" /f >/dev/null
/usr/lib/wine/wine64 build-win/Zubrel32Windows/zubrel32.exe
