#!/usr/bin/env bash
# Builds a namespace link (tool 198.18.1.1, device 198.18.1.2, one veth pair) and gives the tool
# host two more LANs without devices (198.18.2.0/24, 198.18.3.0/24, each to a namespace of its
# own), so that the probe goes out through three interfaces as on a host with several ports.
# Runs the transfer benchmark inside the tool host, prints its figures and removes it all. Root.
#   bench/transfer/run.sh [BUILD-DIR] [--runs N]
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$here/build"
if [[ $# -gt 0 && "$1" != --* ]]; then build="$(cd "$1" && pwd)"; shift; fi
bench="$build/bench/transfer/zubrel32-transfer-bench"
simulator="$build/tools/devicesim/zubrel32-devicesim"
[[ $EUID -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 1; }
for program in "$bench" "$simulator"; do
    [[ -x "$program" ]] || { echo "$program not built: cmake --build $build" >&2; exit 1; }
done

tool="zubrel-bench-$$-tool"
device="zubrel-bench-$$-device"
empty_lans=(2 3)
source "$here/bench/namespaces.sh"
cleanup() {
    for ns in "$device" "${empty_lans[@]/#/zubrel-bench-$$-lan}" "$tool"; do
        remove_namespace "$ns"
    done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$tool"
ip netns add "$device"
ip -n "$tool" link add eth0 type veth peer name eth0 netns "$device"
ip -n "$tool" addr add 198.18.1.1/24 dev eth0
ip -n "$device" addr add 198.18.1.2/24 dev eth0
for ns in "$tool" "$device"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth0 up
done
# Nothing answers at .254: the route only gives the broadcast to 255.255.255.255 a way out.
ip -n "$tool" route add default via 198.18.1.254
for n in "${empty_lans[@]}"; do
    lan="zubrel-bench-$$-lan$n"
    ip netns add "$lan"
    ip -n "$tool" link add "eth$((n - 1))" type veth peer name eth0 netns "$lan"
    ip -n "$tool" addr add "198.18.$n.1/24" dev "eth$((n - 1))"
    ip -n "$lan" addr add "198.18.$n.2/24" dev eth0
    ip -n "$tool" link set "eth$((n - 1))" up
    ip -n "$lan" link set lo up
    ip -n "$lan" link set eth0 up
done

ip netns exec "$tool" env QT_QPA_PLATFORM=offscreen "$bench" --device-netns "$device" \
    --device-address 198.18.1.2 --simulator "$simulator" "$@"
