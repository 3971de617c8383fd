#!/usr/bin/env bash
# Try Zubrel32 without hardware and without touching your network: as root, builds what it needs
# (as the owner of the source folder), makes a private LAN of network namespaces
# (198.18.0.0/24) with one simulated device at 198.18.0.11, starts the tool inside it on your
# display, and removes the LAN when the tool ends.
#
#   sudo DISPLAY="$DISPLAY" XAUTHORITY="$XAUTHORITY" scripts/try-namespace-lan.sh \
#       [--build-dir DIR] [--shell] [-- SIMULATOR-OPTION...]
#
# In the tool: IP Address -> 198.18.0.11, Load BIN -> the sample image named below, Program.
# --shell opens a shell on the tool's host instead of the window, with zubrel32-flash on PATH,
# the sample image in $SAMPLE and the device's log in $DEVICE_LOG (no display needed); leaving
# the shell removes the LAN. The simulated device logs to a file the script names, which stays.
# Options after "--" go to zubrel32-devicesim (see zubrel32-devicesim --help), for example
# "-- --answer-at 3:+" for a device that rejects the fourth block.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build"
shell=0
while [[ $# -gt 0 ]]; do
    case "$1" in
        --build-dir) build="$(cd "$2" && pwd)"; shift 2 ;;
        --shell) shell=1; shift ;;
        --) shift; break ;;
        -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
done
simulator_options=("$@")

tool="$build/Zubrel32/Zubrel32"
targets=(Zubrel32 zubrel32-devicesim)
if [[ $shell -eq 1 ]]; then
    tool="$build/cli/zubrel32-flash"
    targets=(zubrel32-flash zubrel32-devicesim)
fi
simulator="$build/tools/devicesim/zubrel32-devicesim"
if [[ $EUID -ne 0 ]]; then echo "needs root (network namespaces): run it with sudo" >&2; exit 1; fi
if [[ $shell -eq 0 && -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
    echo "no display: pass DISPLAY and XAUTHORITY (sudo DISPLAY=\"\$DISPLAY\" XAUTHORITY=\"\$XAUTHORITY\" ...)" >&2
    exit 1
fi

# What run.sh installs is all it needs; the build is the source folder's owner's, as run.sh
# would have made it, not root's.
bash "$here/scripts/install-deps.sh" run
as_owner=()
owner="$(stat -c %U "$build" 2>/dev/null || stat -c %U "$here")"
[[ "$owner" != root ]] && as_owner=(runuser -u "$owner" --)
tests=()
[[ -f "$build/CMakeCache.txt" ]] || tests=(-DZUBREL32_BUILD_TESTS=OFF)
"${as_owner[@]}" cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${tests[@]}" >/dev/null
"${as_owner[@]}" cmake --build "$build" --target "${targets[@]}"

base="zubrel-try-$$"
switch="$base-switch"
toolns="$base-tool"
devns="$base-dev1"
work="$(mktemp -d /tmp/zubrel32-try-XXXXXX)"
device_log="${work%/*}/${work##*/}-device.log"
simulator_pid=""

cleanup() {
    trap - EXIT INT TERM
    if [[ -n "$simulator_pid" ]]; then
        kill "$simulator_pid" 2>/dev/null || true
        wait "$simulator_pid" 2>/dev/null || true
    fi
    for ns in "$devns" "$toolns" "$switch"; do
        # Read to its end: grep -q would end the pipe early, and pipefail take ip's SIGPIPE for
        # a namespace that is not there.
        if ip netns list | awk -v ns="$ns" '$1 == ns { found = 1 } END { exit !found }'; then
            for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
            ip netns del "$ns" 2>/dev/null || true
        fi
    done
    rm -rf "$work"
    echo "namespace LAN removed; the device's log stays in $device_log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A switch namespace with a bridge, and one veth pair per host, made inside the namespaces so
# nothing appears on this machine's own network.
ip netns add "$switch"
ip -n "$switch" link add br0 type bridge
ip -n "$switch" link set br0 up
add_host() {  # namespace, port name on the bridge, address
    ip netns add "$1"
    ip -n "$1" link add eth0 type veth peer name "$2" netns "$switch"
    ip -n "$switch" link set "$2" master br0 up
    ip -n "$1" addr add "$3/24" dev eth0
    ip -n "$1" link set lo up
    ip -n "$1" link set eth0 up
}
add_host "$toolns" tool 198.18.0.1
add_host "$devns" dev1 198.18.0.11
# Nothing answers at .254: the route only lets the broadcast to 255.255.255.255 into the bridge.
ip -n "$toolns" route add default via 198.18.0.254

# A sample image: the 16-byte header with the signature, then 64 KiB of payload.
sample="$work/sample.BIN"
{ printf 'MURDAX'; head -c 10 /dev/zero; head -c 65536 /dev/urandom; } > "$sample"
chmod 755 "$work"; chmod 644 "$sample"

ready="$work/simulator-ready"
ip netns exec "$devns" "$simulator" --name device --payload-out "$work/received.payload" \
    --ready-file "$ready" "${simulator_options[@]}" >"$device_log" 2>&1 &
simulator_pid=$!
# Nothing is worth trying until the device listens: a simulator that ended at once (an option
# it refused, a port taken) stops the script with its own words.
for _ in $(seq 100); do
    [[ -s "$ready" ]] && break
    if ! kill -0 "$simulator_pid" 2>/dev/null; then
        status=0
        wait "$simulator_pid" || status=$?
        simulator_pid=""
        if [[ $status -eq 0 ]]; then
            echo "the simulated device ended at once; it said:" >&2
        else
            echo "the simulated device did not start (exit status $status); it said:" >&2
        fi
        sed 's/^/    /' "$device_log" >&2
        exit "$status"
    fi
    sleep 0.05
done
if [[ ! -s "$ready" ]]; then
    echo "the simulated device is not listening after 5 s; its log so far:" >&2
    sed 's/^/    /' "$device_log" >&2
    exit 1
fi

cat <<TEXT
Private LAN up: the tool at 198.18.0.1, the simulated device at 198.18.0.11 (ports 36 and 80).
The device logs to $device_log
and writes what it receives to $work/received.payload (removed on exit).
TEXT

environment=()
for name in DISPLAY XAUTHORITY WAYLAND_DISPLAY XDG_RUNTIME_DIR QT_QPA_PLATFORM ZUBREL32_PASSWORD; do
    [[ -n "${!name:-}" ]] && environment+=("$name=${!name}")
done
if [[ $shell -eq 1 ]]; then
    cat <<TEXT
A shell on the tool's host, with the sample image in \$SAMPLE; try:
    zubrel32-flash list
    zubrel32-flash inspect "\$SAMPLE"
    zubrel32-flash program "\$SAMPLE" --target 198.18.0.11
    zubrel32-flash program "\$SAMPLE" --dry-run --json
    cat "\$DEVICE_LOG"
Leave it with exit.
TEXT
    ip netns exec "$toolns" env -i PATH="$(dirname "$tool"):$PATH" HOME="${HOME:-/root}" \
        TERM="${TERM:-dumb}" SAMPLE="$sample" DEVICE_LOG="$device_log" PS1='tool-host$ ' \
        "${environment[@]}" bash --norc -i || true
    exit 0
fi
echo "In the tool: IP Address -> 198.18.0.11, Load BIN -> $sample, Program."
ip netns exec "$toolns" env -i PATH="$PATH" HOME="${HOME:-/root}" "${environment[@]}" "$tool" \
    || echo "the tool ended with status $?"
