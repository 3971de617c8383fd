#!/usr/bin/env bash
# zubrel32-station.exe, the station window, under Wine against zubrel32-flash.exe station under
# Wine, on a namespace station built and removed here: 4 ports, each its own LAN
# (198.18.1.0/24 .. 198.18.4.0/24) with a unit at an address of its own (what Wine can show; it
# steers no session to a port), 1 ms answers, a 131072-byte image. Each run starts the program
# with a fresh record and is timed from its start to the 4th unit's end in that record: the
# window with --start on a virtual display in the tool host, the command with --units 4; the
# median of the pairs' ratios is printed (target: at most 1.05). Then the window's CPU with 8
# empty ports over --idle-seconds (target: at most 1% of a core), alone and with the prefix's
# wineserver, which serves it alone meanwhile. Root.
#   bench/windows/station.sh [WINDOWS-BUILD-DIR] [--runs N] [--idle-seconds S]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
windows="$here/build-win"
linux="$here/build"
runs=5
idle=20
positional=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        --idle-seconds) idle="$2"; shift 2 ;;
        *) positional+=("$1"); shift ;;
    esac
done
[[ ${#positional[@]} -ge 1 ]] && windows="$(cd "${positional[0]}" && pwd)"
source "$here/bench/windows/desk.sh"
station="$windows/Zubrel32StationWindows/zubrel32-station.exe"
probe="$windows/tests/windows/zubrel32-station-probe.exe"
require_desk StationWindowTest "$simulator" "$station" "$exe" "$probe" "$wine" /usr/bin/Xvfb

prefix="zubrel-winstbench-$$"
tool="$prefix-tool"
work="$(mktemp -d)"
source "$here/bench/namespaces.sh"
cleanup() {
    "$wineserver" -k 2>/dev/null || true
    remove_namespaces_named "$prefix"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Port k of the tool host (eth(k-1), 198.18.k.1) cabled to device host k (198.18.k.11).
ip netns add "$tool"
ip -n "$tool" link set lo up
for k in 1 2 3 4 5 6 7 8; do
    ns="$prefix-dev$k"
    ip netns add "$ns"
    ip -n "$tool" link add "eth$((k - 1))" type veth peer name eth0 netns "$ns"
    ip -n "$tool" addr add "198.18.$k.1/24" dev "eth$((k - 1))"
    ip -n "$ns" addr add "198.18.$k.11/24" dev eth0
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth0 up
    ip -n "$tool" link set "eth$((k - 1))" up
done
for k in 1 2 3 4; do
    mkdir -p "$work/dev$k"
    start_quick_device "$prefix-dev$k" "$simulator" "$work/dev$k"
done
write_full_image "$work/image.BIN"
windowsImage="Z:${work//\//\\}\\image.BIN"
windowsPath() { local path="Z:${1//\//\\}"; echo "$path"; }

start_desk "$probe"

now() { date +%s%N; }
finished() {
    local count=0
    [[ -f "$1" ]] && count=$(grep -c '"event":"unit"' "$1" || true)
    echo "${count:-0}"
}
awaitUnits() {  # until record $1 holds $2 finished units
    while [[ $(finished "$1") -lt $2 ]]; do sleep 0.01; done
}
ports4=(--interface eth0 --interface eth1 --interface eth2 --interface eth3)

# Wine's services are up; a first run of each is outside the figures.
runWindow() {  # record file; prints nanoseconds to the 4th unit's end
    local start pid
    start=$(now)
    inTool "$wine" "$station" "$windowsImage" "${ports4[@]}" --record "$(windowsPath "$1")" --start \
        >>"$work/station.log" 2>&1 &
    pid=$!
    awaitUnits "$1" 4
    echo "$(( $(now) - start ))"
    inTool "$wine" "$probe" close >/dev/null 2>&1 || true
    wait "$pid" 2>/dev/null || true
}
runCommand() {
    local start pid
    start=$(now)
    inTool "$wine" "$exe" station "$windowsImage" "${ports4[@]}" --units 4 --json \
        --record "$(windowsPath "$1")" >/dev/null 2>>"$work/station.log" &
    pid=$!
    awaitUnits "$1" 4
    echo "$(( $(now) - start ))"
    wait "$pid" 2>/dev/null || true
}
runWindow "$work/warm-window.jsonl" >/dev/null
runCommand "$work/warm-command.jsonl" >/dev/null
: >"$work/times"
for run in $(seq "$runs"); do
    echo "$(runWindow "$work/window-$run.jsonl") $(runCommand "$work/command-$run.jsonl")" >>"$work/times"
done
for record in "$work"/window-*.jsonl "$work"/command-*.jsonl; do
    [[ $(grep -c '"outcome":"succeeded"' "$record") -eq 4 ]] || { echo "$record: not 4 units passed" >&2; exit 1; }
done

# Idle: 8 ports, no unit behind any.
for k in 1 2 3 4; do
    for pid in $(ip netns pids "$prefix-dev$k"); do kill "$pid" 2>/dev/null || true; done
done
clockTicks=$(getconf CLK_TCK)
cpuTicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
inTool "$wine" "$station" "$windowsImage" --interface eth0 --interface eth1 --interface eth2 \
    --interface eth3 --interface eth4 --interface eth5 --interface eth6 --interface eth7 \
    --record "$(windowsPath "$work/idle.jsonl")" --start >>"$work/station.log" 2>&1 &
idlePid=$!
sleep 5  # started, and past its first probes
# The tool host's processes: its wineserver, and the window's Windows process.
inToolNamed() {
    local pid
    for pid in $(ip netns pids "$tool"); do
        if [[ "$1" == comm ]]; then
            [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == "$2"* ]] && { echo "$pid"; return; }
        else
            tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "$2" && { echo "$pid"; return; }
        fi
    done
    return 0
}
serverPid=$(inToolNamed comm wineserver)
windowPid=$(inToolNamed cmdline 'zubrel32-station.exe')
[[ -n $serverPid && -n $windowPid ]] || { echo "the idle window or its wineserver is not running" >&2; exit 1; }
beforeWindow=$(cpuTicks "$windowPid")
beforeServer=$(cpuTicks "$serverPid")
sleep "$idle"
afterWindow=$(cpuTicks "$windowPid")
afterServer=$(cpuTicks "$serverPid")
inTool "$wine" "$probe" close >/dev/null 2>&1 || true
wait "$idlePid" 2>/dev/null || true

python3 - "$work/times" "$runs" "$idle" "$clockTicks" "$beforeWindow" "$afterWindow" \
    "$beforeServer" "$afterServer" <<'PY'
import statistics, sys
pairs = [tuple(int(x) / 1e9 for x in line.split()) for line in open(sys.argv[1])]
window = [w for w, _ in pairs]
command = [c for _, c in pairs]
ratios = [w / c for w, c in pairs]
idle, ticks = float(sys.argv[3]), float(sys.argv[4])
b_w, a_w, b_s, a_s = (int(x) for x in sys.argv[5:9])
window_cpu = (a_w - b_w) / ticks / idle * 100
server_cpu = (a_s - b_s) / ticks / idle * 100
print(f"station of 4 ports, a unit behind each at an address of its own, 1 ms answers, 131072 bytes; {sys.argv[2]} pairs, start to the 4th unit's end in the record")
print(f"  zubrel32-station.exe --start under Wine       median {statistics.median(window):.3f} s  (min {min(window):.3f}, max {max(window):.3f})")
print(f"  zubrel32-flash.exe station --units 4 under Wine median {statistics.median(command):.3f} s  (min {min(command):.3f}, max {max(command):.3f})")
print(f"  ratio window / command                         median {statistics.median(ratios):.3f}  (min {min(ratios):.3f}, max {max(ratios):.3f}; target <= 1.05)")
print(f"idle on 8 empty ports over {idle:.0f} s: the window {window_cpu:.2f}% of a core (target <= 1%); with its wineserver {window_cpu + server_cpu:.2f}%")
PY
