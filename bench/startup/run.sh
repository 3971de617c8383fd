#!/usr/bin/env bash
# Prints the start-up figures: off screen, then on a virtual X server when xvfb-run exists.
#   bench/startup/run.sh [BUILD-DIR] [--runs N]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$here/build"
if [[ $# -gt 0 && "$1" != --* ]]; then build="$(cd "$1" && pwd)"; shift; fi
bench="$build/bench/startup/zubrel32-startup-bench"
[[ -x "$bench" ]] || { echo "$bench not built: cmake --build $build" >&2; exit 1; }

status=0
QT_QPA_PLATFORM=offscreen "$bench" "$@" || status=$?
if command -v xvfb-run >/dev/null; then
    echo
    env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" "$bench" "$@" || status=$?
fi
exit "$status"
