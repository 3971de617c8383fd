#!/usr/bin/env bash
# Runs the fleet benchmark: zubrel32-flash programs 32 simulated devices at once against one
# device alone, on a namespace LAN (198.18.0.0/24) that the benchmark builds and removes; prints
# the ratio of the wall times, where the time goes, and the program's peak memory and threads.
# Then a flashing station of 8 ports with one unit behind each, every unit at one address:
# `--all --yes` against the unit behind one port alone; a lone unit behind the last of 8 ports
# against one behind the first; and `list` through 3 ports with no device behind any. Root.
#   bench/fleet/run.sh [BUILD-DIR] [--runs N] [--devices N]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$here/build"
if [[ $# -gt 0 && "$1" != --* ]]; then build="$(cd "$1" && pwd)"; shift; fi
bench="$build/bench/fleet/zubrel32-fleet-bench"
flash="$build/cli/zubrel32-flash"
simulator="$build/tools/devicesim/zubrel32-devicesim"
[[ $EUID -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 1; }
for program in "$bench" "$flash" "$simulator"; do
    [[ -x "$program" ]] || { echo "$program not built: cmake --build $build" >&2; exit 1; }
done

# The benchmark removes its LAN itself, also on Ctrl+C; this catches what a crash leaves.
prefix="zubrel-fleet-$$"
source "$here/bench/namespaces.sh"
cleanup() { remove_namespaces_named "$prefix"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

"$bench" --prefix "$prefix" --flash "$flash" --simulator "$simulator" "$@"
echo
runs=$(printf '%s\n' "$@" | grep -A1 -x -- --runs || true)
# shellcheck disable=SC2086
"$bench" --prefix "$prefix" --flash "$flash" --simulator "$simulator" --station 8 $runs
echo
# shellcheck disable=SC2086
"$bench" --prefix "$prefix" --flash "$flash" --simulator "$simulator" --lone-unit 8 $runs
echo
# shellcheck disable=SC2086
"$bench" --prefix "$prefix" --flash "$flash" --simulator "$simulator" --quiet-ports 3 $runs
