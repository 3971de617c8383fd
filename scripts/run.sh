#!/usr/bin/env bash
# Builds Zubrel32 (the window, zubrel32-flash and the simulator) and opens the window. Run it as
# yourself, in your desktop session: it asks for sudo only to install missing packages
# (scripts/install-deps.sh run). Started as root (sudo), it builds as the source folder's owner,
# so that build/ stays theirs, and opens the window as them; without a display it says so
# before building anything. A build folder it makes has no tests, until scripts/test.sh (or
# -DZUBREL32_BUILD_TESTS=ON) turns them on.
set -euo pipefail
cd "$(dirname "$0")/.."
here="$PWD"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
    echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): it opens a window." >&2
    if [[ $EUID -eq 0 ]]; then
        echo "Run it as yourself in your desktop session, without sudo: bash scripts/run.sh" \
            "(it asks for sudo only to install packages)." >&2
    else
        echo "Run it in a desktop session, or over ssh -X." >&2
    fi
    echo "Without a display, zubrel32-flash and the simulator build with:" \
        "cmake -S . -B build -G Ninja && cmake --build build --target zubrel32-flash zubrel32-devicesim" >&2
    exit 1
fi

bash scripts/install-deps.sh run

# As root, the build and the window are the source folder's owner's (as the try script builds).
as_owner=()
owner="$(stat -c %U "$here")"
if [[ $EUID -eq 0 && "$owner" != root ]]; then
    as_owner=(runuser -u "$owner" --)
    if [[ -d build ]] && [[ "$(stat -c %U build)" == root ]]; then
        # What an earlier run as root left: given back, so the owner's next build can write it.
        chown -R "$owner": build
    fi
fi
if [[ $EUID -ne 0 && -e build && ! -w build ]]; then
    echo "run.sh: build/ is $(stat -c %U build)'s, not yours (an earlier run with sudo?):" \
        "sudo chown -R $(id -un): build, then run it again" >&2
    exit 1
fi
tests=()
[[ -f build/CMakeCache.txt ]] || tests=(-DZUBREL32_BUILD_TESTS=OFF)
"${as_owner[@]}" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" \
    >/dev/null
"${as_owner[@]}" cmake --build build --target Zubrel32 zubrel32-flash zubrel32-devicesim
echo "Built: build/Zubrel32/Zubrel32 (the window, opening now), build/cli/zubrel32-flash," \
    "build/tools/devicesim/zubrel32-devicesim; manual pages: bash scripts/man.sh zubrel32-flash"
exec "${as_owner[@]}" ./build/Zubrel32/Zubrel32
