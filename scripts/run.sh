#!/usr/bin/env bash
# Builds Zubrel32 and starts it. Needs a display (X11 or Wayland).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target Zubrel32
exec ./build/Zubrel32/Zubrel32
