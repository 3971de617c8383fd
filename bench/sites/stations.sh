#!/usr/bin/env bash
# Runs the stations benchmark: the collection's station_rollout.yml through the real
# ansible-playbook over three running stations against one, then a unit's session while its
# station reloads against one without, on station hosts in network namespaces that the benchmark
# builds and removes (198.18.100.0/24 and 198.18.11-13.0/24); prints the ratios. Root.
#   bench/sites/stations.sh [BUILD-DIR] [--runs N] [--reload-seconds S]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$here/build"
if [[ $# -gt 0 && "$1" != --* ]]; then build="$(cd "$1" && pwd)"; shift; fi
flash="$build/cli/zubrel32-flash"
simulator="$build/tools/devicesim/zubrel32-devicesim"
[[ $EUID -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 1; }
for program in "$flash" "$simulator"; do
    [[ -x "$program" ]] || { echo "$program not built: cmake --build $build" >&2; exit 1; }
done

# The benchmark removes its stations itself; this catches what a crash leaves.
prefix="zubrel-stationsbench-$$"
source "$here/bench/namespaces.sh"
cleanup() { remove_namespaces_named "$prefix"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

PYTHONDONTWRITEBYTECODE=1 python3 "$here/bench/sites/stations_bench.py" --prefix "$prefix" \
    --flash "$flash" --simulator "$simulator" "$@"
