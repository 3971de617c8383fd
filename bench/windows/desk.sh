# Sourced by bench/windows/window.sh and station.sh once $linux and $windows name the build
# trees: the programs both run, and a virtual display with the prefix's wineserver in the tool
# host ($tool), their logs in $work.
simulator="$linux/tools/devicesim/zubrel32-devicesim"
exe="$windows/cli/zubrel32-flash.exe"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
# The prefix of the windows' tests: Wine leaves its windows to no window manager.
export WINEPREFIX="$windows/wineprefix-display" WINEDEBUG=-all
display=":$((500 + $$ % 300))"

# require_desk TEST PROGRAM...: root, every PROGRAM, and the prefix that ctest's TEST makes;
# else says what is missing and exits.
require_desk() {
    local test="$1" program
    shift
    [[ $EUID -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 1; }
    for program in "$@"; do
        [[ -e "$program" ]] || { echo "$program is missing" >&2; exit 1; }
    done
    [[ -f "$WINEPREFIX/system.reg" ]] || { echo "no prefix $WINEPREFIX: run $test first" >&2; exit 1; }
}

# inTool COMMAND...: COMMAND in the tool host, on the display.
inTool() { ip netns exec "$tool" env DISPLAY="$display" "$@"; }

# start_desk PROBE: the display; the prefix's server, in the tool host only (an earlier one
# anywhere is stopped first); Wine's services, which PROBE ready brings up.
start_desk() {
    ip netns exec "$tool" Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    disown
    for _ in $(seq 100); do [[ -e "/tmp/.X11-unix/X${display#:}" ]] && break; sleep 0.05; done
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w
    inTool "$wineserver" -f -p >"$work/wineserver.log" 2>&1 &
    disown
    inTool "$wine" "$1" ready >/dev/null 2>>"$work/wineserver.log"
}
