#!/usr/bin/env bash
# Runs the station benchmark: zubrel32-flash station on a namespace station of 8 ports that the
# benchmark builds and removes (198.18.0.0/24), or the parts named: 32-units, 32-idle, latency,
# latency-browser, memory[:UNITS], plug[:SECONDS], soak[:MINUTES] (a station of up to 32 cabled
# ports, built and removed the same way). ZUBREL32_FLASH_BEFORE names an earlier build's
# zubrel32-flash for plug to compare with; ZUBREL32_SOAK_FLASH one for the soak to soak instead.
# Root.
#   bench/station/run.sh [BUILD-DIR] [RUNS] [PART...]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$here/build"
if [[ $# -gt 0 && -d "$1" ]]; then build="$(cd "$1" && pwd)"; shift; fi
bench="$build/bench/station/zubrel32-station-bench"
[[ $EUID -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 1; }
[[ -x "$bench" ]] || { echo "$bench not built: cmake --build $build" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian: apt-get install time)" >&2; exit 1; }
source "$here/bench/namespaces.sh"
cleanup() { remove_namespaces_named zubrel-stbench; }
trap cleanup EXIT
trap 'exit 130' INT TERM
"$bench" "$@"
