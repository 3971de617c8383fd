#!/usr/bin/env bash
# Runs the station window benchmark on a virtual X server (off screen without xvfb-run): the
# window's station against zubrel32-flash station on 8 ports with 8 units at once, the window's
# CPU with 8 and with 32 empty ports, and the time until it is shown. Root (network namespaces).
#   bench/stationwindow/run.sh [BUILD-DIR] [--runs N] [--idle-seconds S]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$here/build"
if [[ $# -gt 0 && "$1" != --* ]]; then build="$(cd "$1" && pwd)"; shift; fi
bench="$build/bench/stationwindow/zubrel32-station-window-bench"
[[ -x "$bench" ]] || { echo "$bench not built: cmake --build $build --target zubrel32-station-window-bench" >&2; exit 1; }
[[ $EUID -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 1; }

prefix="zubrel-stwinbench"
source "$here/bench/namespaces.sh"
cleanup() { remove_namespaces_named "$prefix"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

if command -v xvfb-run >/dev/null; then
    env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" "$bench" "$@"
else
    QT_QPA_PLATFORM=offscreen "$bench" "$@"
fi
