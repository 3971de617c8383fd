#!/usr/bin/env bash
# Builds Zubrel32 and starts it. Needs a display (X11 or Wayland). Installs only what building and
# running needs (scripts/install-deps.sh run); a build folder it makes has no tests, until
# scripts/test.sh (or -DZUBREL32_BUILD_TESTS=ON) turns them on.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
tests=()
[ -f build/CMakeCache.txt ] || tests=(-DZUBREL32_BUILD_TESTS=OFF)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" >/dev/null
cmake --build build --target Zubrel32
exec ./build/Zubrel32/Zubrel32
