#!/usr/bin/env bash
# zubrel32-flash.exe under Wine against the Linux zubrel32-flash, one device with 1 ms answers and
# a 131072-byte image, on a namespace LAN (198.18.0.0/24) built and removed here: each run of the
# Windows program is paired with a run of the Linux one, and the median of the pairs' ratios is
# printed, with both medians and the size of the .exe. Wine's prefix and its server start once,
# inside the tool host, before anything is measured. Root.
#   bench/windows/run.sh [LINUX-BUILD-DIR] [WINDOWS-BUILD-DIR] [--runs N]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
linux="$here/build"
windows="$here/build-win"
runs=7
positional=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        *) positional+=("$1"); shift ;;
    esac
done
[[ ${#positional[@]} -ge 1 ]] && linux="$(cd "${positional[0]}" && pwd)"
[[ ${#positional[@]} -ge 2 ]] && windows="$(cd "${positional[1]}" && pwd)"
flash="$linux/cli/zubrel32-flash"
simulator="$linux/tools/devicesim/zubrel32-devicesim"
exe="$windows/cli/zubrel32-flash.exe"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX="$windows/wineprefix" WINEDEBUG=-all
[[ $EUID -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 1; }
for program in "$flash" "$simulator" "$exe" "$wine"; do
    [[ -e "$program" ]] || { echo "$program is missing" >&2; exit 1; }
done

prefix="zubrel-winbench-$$"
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

# The prefix's server runs in the tool host only; an earlier one anywhere is stopped first.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w
ip netns exec "$tool" "$wineserver" -f -p >"$work/wineserver.log" 2>&1 &
windowsImage="Z:${work//\//\\}\\image.BIN"
runWindows() { ip netns exec "$tool" "$wine" "$exe" program "$windowsImage" --target 198.18.0.11 --json >/dev/null; }
runLinux() { ip netns exec "$tool" "$flash" program "$work/image.BIN" --target 198.18.0.11 --json >/dev/null; }
seconds() { local start end; start=$(date +%s%N); "$@"; end=$(date +%s%N); echo "$(( end - start ))"; }

# Wine's start-up: its services come up once, outside the figures, and keep this run's streams.
runWindows 2>>"$work/wineserver.log"
runLinux
: >"$work/times"
for _ in $(seq "$runs"); do
    echo "$(seconds runWindows) $(seconds runLinux)" >>"$work/times"
done

x86_64-w64-mingw32-strip -o "$work/stripped.exe" "$exe"
python3 - "$work/times" "$exe" "$runs" "$work/stripped.exe" <<'PY'
import os, statistics, sys
pairs = [tuple(int(x) / 1e9 for x in line.split()) for line in open(sys.argv[1])]
win = [w for w, _ in pairs]
lin = [l for _, l in pairs]
ratios = [w / l for w, l in pairs]
print(f"program, 1 device, 1 ms answers, 131072 bytes; {sys.argv[3]} pairs, whole process")
print(f"  Windows .exe under Wine  median {statistics.median(win):.3f} s  (min {min(win):.3f}, max {max(win):.3f})")
print(f"  Linux program            median {statistics.median(lin):.3f} s  (min {min(lin):.3f}, max {max(lin):.3f})")
print(f"  ratio Wine / Linux       median {statistics.median(ratios):.3f}  (min {min(ratios):.3f}, max {max(ratios):.3f}; target <= 1.2)")
print(f"zubrel32-flash.exe: {os.path.getsize(sys.argv[4])} bytes stripped, as in the zip "
      f"({os.path.getsize(sys.argv[2])} as built)")
PY
