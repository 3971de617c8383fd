#!/usr/bin/env bash
# Runs the sites benchmark: the collection's upgrade.yml through the real ansible-playbook, four
# sites of eight simulated devices against one site, on site hosts in network namespaces that the
# benchmark builds and removes (198.18.100.0/24 and 198.18.11-14.0/24); prints the ratio, the
# CPU-seconds of one site's run by part and where its time goes. Root.
#   bench/sites/run.sh [BUILD-DIR] [--runs N] [--sites N] [--devices N]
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

# The benchmark removes its sites itself; this catches what a crash leaves.
prefix="zubrel-sitesbench-$$"
source "$here/bench/namespaces.sh"
cleanup() { remove_namespaces_named "$prefix"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

PYTHONDONTWRITEBYTECODE=1 python3 "$here/bench/sites/sites_bench.py" --prefix "$prefix" \
    --flash "$flash" --simulator "$simulator" "$@"
