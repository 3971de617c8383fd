#!/usr/bin/env bash
# Static analysis of the project's own code with the checked-in .clang-tidy; fails on any finding.
# Needs a build directory with compile_commands.json (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
files=$(git ls-files 'platform/*.cpp' 'image/*.cpp' 'devicelink/*.cpp' 'mainwindow/*.cpp' 'station/*.cpp' 'Zubrel32/*.cpp' 'cli/*.cpp' \
    'stationwindow/*.cpp' 'stationweb/*.cpp' 'Zubrel32Station/*.cpp' 'qtcommon/*.cpp' \
    'tools/*.cpp')
# A log of this run's own: a fixed path could hold another run's result.
log=$(mktemp "${TMPDIR:-/tmp}/zubrel32-tidy.XXXXXX")
trap 'rm -f "$log"' EXIT
echo "clang-tidy over $(echo "$files" | wc -w) files"
run-clang-tidy -quiet -p "$build" -j "$(nproc)" $files 2>&1 | grep -v -E '^[0-9]+ warnings? generated|^Suppressed|^Use -header-filter|^$' | tee "$log" || true
if grep -q -E '(warning|error):' "$log"; then
    echo "clang-tidy: findings above"
    exit 1
fi
echo "clang-tidy: clean"
