#!/usr/bin/env bash
# Makes docs/main-window.png: the real Zubrel32 under a virtual X server, captured right after
# its main window opens. Nothing is pressed. Needs xvfb, xauth, x11-utils and imagemagick
# (scripts/install-deps.sh); with twm installed the window gets a title bar with its caption.
#   scripts/screenshot.sh --windows   makes docs/windows-window.png instead: zubrel32.exe from
#   build-win/ (scripts/build-windows.sh) under Wine, in a Wine prefix of its own.
#   scripts/screenshot.sh --station   makes docs/station-window.png instead: the station window
#   on a station of four namespace ports in four states (as root: network namespaces), captured
#   once a unit has passed, one flashes, one has failed and one port waits.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
app="$build/Zubrel32/Zubrel32"
if [ "${1:-}" = --windows ]; then
    shift
    app="$PWD/scripts/windows-window.sh"
    out=${1:-docs/windows-window.png}
    set -- "$out"
    windows=yes
fi
if [ "${1:-}" = --station ]; then
    shift
    app="$build/tests/e2e/zubrel32-station-scene"
    out=${1:-docs/station-window.png}
    set -- "$out"
    station=yes
    screen=1280x1024  # room for the window and its frame
fi
out=${1:-docs/main-window.png}

if [ "${ZUBREL32_INSIDE_XVFB:-}" != 1 ] && [ ! -x "$app" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target Zubrel32 zubrel32-station-scene
fi
mkdir -p "$(dirname "$out")"

capture() {
    local app=$1 out=$2 caption="ZubrelWinXP32 Version:1.2" info="" ready=""
    if [ "${ZUBREL32_STATION:-}" = yes ]; then
        caption="Zubrel32 Station - line-2026-12.BIN"  # the scene's image
        ready=$(mktemp -u)
        "$app" "$ready" &
    else
        "$app" &
    fi
    local pid=$!
    for _ in $(seq 300); do
        if [ -z "$ready" ] || [ -e "$ready" ]; then
            info=$(xwininfo -name "$caption" 2>/dev/null) && break
        fi
        sleep 0.1
    done
    [ -n "$ready" ] && rm -f "$ready"
    if [ -z "$info" ]; then
        kill "$pid"
        echo "the main window did not open" >&2
        return 1
    fi
    sleep 0.5  # let the first paint reach the screen
    # Under a window manager, take the frame around the window so that its caption shows.
    local id parent
    id=$(awk '/Window id:/ {print $4}' <<<"$info")
    parent=$(xwininfo -children -id "$id" | awk '/Parent window id:/ {print $4, $5}')
    if [[ "$parent" != *"(the"* ]]; then  # awk gave "ID (the" for "ID (the root window)"
        info=$(xwininfo -id "${parent%% *}")
    fi
    local x y w h
    x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
    y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
    w=$(awk '/Width:/ {print $2}' <<<"$info")
    h=$(awk '/Height:/ {print $2}' <<<"$info")
    import -window root -crop "${w}x${h}+${x}+${y}" +repage "$out"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
}

if [ "${ZUBREL32_INSIDE_XVFB:-}" = 1 ]; then
    app=${ZUBREL32_APP:-$app}
    if command -v twm >/dev/null; then
        twm 2>/dev/null &
        sleep 0.5
    fi
    capture "$app" "$out"
    exit
fi
# 96 DPI, as on the desktop the window's dialog units were made for.
ZUBREL32_INSIDE_XVFB=1 ZUBREL32_STATION="${station:-}" BUILD_DIR="$build" ZUBREL32_APP="$app" xvfb-run -a -s "-screen 0 ${screen:-1024x768}x24 -dpi 96" \
    bash "$0" "$out"
# Wine's window takes no frame from the window manager here: keep the window alone.
[ "${windows:-}" = yes ] && convert "$out" -trim +repage "$out"
echo "wrote $out"
