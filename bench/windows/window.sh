#!/usr/bin/env bash
# zubrel32.exe, the window, under Wine against zubrel32-flash.exe under Wine: Program of one
# device with 1 ms answers and a 131072-byte image, on a namespace LAN (198.18.0.0/24) built and
# removed here, with the window on a virtual display in the tool host, driven through the X
# server. Each Program of the window is paired with a run of the .exe, each timed from the press
# (the click, or the start of the process) to the device's end of the session; the median of the
# pairs' ratios is printed (target: at most 1.10). Also printed: the time from starting
# zubrel32.exe to its window on the screen. Root.
#   bench/windows/window.sh [WINDOWS-BUILD-DIR] [--runs N]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
windows="$here/build-win"
linux="$here/build"
runs=5
positional=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        *) positional+=("$1"); shift ;;
    esac
done
[[ ${#positional[@]} -ge 1 ]] && windows="$(cd "${positional[0]}" && pwd)"
source "$here/bench/windows/desk.sh"
window="$windows/Zubrel32Windows/zubrel32.exe"
probe="$windows/tests/windows/zubrel32-window-probe.exe"
require_desk WindowTest "$simulator" "$window" "$exe" "$probe" "$wine" /usr/bin/xdotool /usr/bin/Xvfb

prefix="zubrel-winwin-$$"
tool="$prefix-tool"
device="$prefix-dev"
work="$(mktemp -d)"
source "$here/bench/namespaces.sh"
cleanup() {
    "$wineserver" -k 2>/dev/null || true
    remove_namespace "$tool"
    remove_namespace "$device"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

one_cable_lan "$tool" "$device"

start_quick_device "$device" "$simulator" "$work"

write_full_image "$work/image.BIN"
windowsImage="Z:${work//\//\\}\\image.BIN"

start_desk "$probe"

now() { date +%s%N; }
shown() { inTool xdotool search --onlyvisible --name '^ZubrelWinXP32 Version:1.2$' >/dev/null 2>&1; }
sessions() { grep -c ': closed$' "$work/device.log" || true; }
awaitSession() {  # until the device has closed session number $1
    while [[ $(sessions) -lt $1 ]]; do sleep 0.005; done
}

click() {
    local x y
    read -r x y < <(inTool "$wine" "$probe" center "$1")
    inTool xdotool mousemove --sync "$x" "$y" click 1
}
# Start-up: from the start of the process to the window on the screen.
: >"$work/startup"
for _ in 1 2 3; do
    start=$(now)
    inTool "$wine" "$window" >>"$work/window.log" 2>&1 &
    pid=$!
    until shown; do sleep 0.01; done
    echo "$(( $(now) - start ))" >>"$work/startup"
    click 2  # Quit
    wait "$pid" 2>/dev/null || true
done

# The window for the runs: the image picked in the chooser, the device's address typed.
inTool "$wine" "$window" >>"$work/window.log" 2>&1 &
until shown; do sleep 0.05; done
focus() {
    local id=""
    until id=$(inTool xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1) && [[ -n $id ]]; do
        sleep 0.1
    done
    inTool xdotool windowfocus --sync "$id"
}
click 3
focus Open
inTool xdotool type --delay 20 "$windowsImage"
inTool xdotool key Return
until [[ $(inTool "$wine" "$probe" text 1005) == "SNMP Version : 2008-02-20" ]]; do sleep 0.2; done
click 1003
focus "IP Address"
inTool xdotool key --delay 50 Tab Tab
inTool xdotool type --delay 20 198.18.0.11
inTool xdotool key Return
until [[ $(inTool "$wine" "$probe" text 1004) == "Now IP address = 198.18.0.11" ]]; do sleep 0.2; done
read -r programX programY < <(inTool "$wine" "$probe" center 1)

# Wine's services are up; the .exe's first run is outside the figures.
count=0
inTool "$wine" "$exe" program "$windowsImage" --target 198.18.0.11 >/dev/null 2>&1
count=$((count + 1))
awaitSession "$count"
: >"$work/times"
for _ in $(seq "$runs"); do
    # The pointer waits on Program; the press alone is timed.
    inTool xdotool mousemove --sync "$programX" "$programY"
    count=$((count + 1))
    start=$(now)
    inTool xdotool click 1
    awaitSession "$count"
    windowTime=$(( $(now) - start ))
    until [[ $(inTool "$wine" "$probe" text 1000) == "Succeed !!" ]]; do sleep 0.1; done
    inTool xdotool mousemove --sync 0 0

    count=$((count + 1))
    start=$(now)
    inTool "$wine" "$exe" program "$windowsImage" --target 198.18.0.11 >/dev/null 2>&1 &
    exePid=$!
    awaitSession "$count"
    exeTime=$(( $(now) - start ))
    wait "$exePid"
    echo "$windowTime $exeTime" >>"$work/times"
done

python3 - "$work/times" "$work/startup" "$runs" <<'PY'
import statistics, sys
pairs = [tuple(int(x) / 1e9 for x in line.split()) for line in open(sys.argv[1])]
window = [w for w, _ in pairs]
exe = [e for _, e in pairs]
ratios = [w / e for w, e in pairs]
startup = [int(line) / 1e9 for line in open(sys.argv[2])]
print(f"program, 1 device, 1 ms answers, 131072 bytes; {sys.argv[3]} pairs, press to the device's end of session")
print(f"  zubrel32.exe (window) under Wine     median {statistics.median(window):.3f} s  (min {min(window):.3f}, max {max(window):.3f})")
print(f"  zubrel32-flash.exe under Wine        median {statistics.median(exe):.3f} s  (min {min(exe):.3f}, max {max(exe):.3f})")
print(f"  ratio window / command line          median {statistics.median(ratios):.3f}  (min {min(ratios):.3f}, max {max(ratios):.3f}; target <= 1.10)")
print(f"start to window shown under Wine       median {statistics.median(startup):.3f} s  (of {len(startup)}: {', '.join(f'{s:.3f}' for s in startup)})")
PY
