# Sourced by the benchmarks' scripts: removes the network namespaces a benchmark made, with every
# process still in them, also after a crash of the benchmark itself.

# remove_namespace NAME: a namespace that is not there is no error.
remove_namespace() {
    for pid in $(ip netns pids "$1" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$1" 2>/dev/null || true
}

# remove_namespaces_named PREFIX: every namespace whose name starts with "PREFIX-".
remove_namespaces_named() {
    for ns in $(ip netns list | awk '{print $1}' | grep "^$1-" || true); do remove_namespace "$ns"; done
}

# one_cable_lan TOOL DEVICE: two hosts on one cable (tool 198.18.0.1, device 198.18.0.11), no
# default route, nothing else.
one_cable_lan() {
    ip netns add "$1"
    ip netns add "$2"
    ip -n "$1" link add eth0 type veth peer name eth0 netns "$2"
    ip -n "$1" addr add 198.18.0.1/24 dev eth0
    ip -n "$2" addr add 198.18.0.11/24 dev eth0
    for ns in "$1" "$2"; do
        ip -n "$ns" link set lo up
        ip -n "$ns" link set eth0 up
    done
}

# start_quick_device DEVICE SIMULATOR WORK: a simulated device answering every block after 1 ms,
# its log in WORK; returns once it listens.
start_quick_device() {
    ip netns exec "$1" "$2" --delay-ms 1 --ready-file "$3/ready" >"$3/device.log" 2>&1 &
    disown
    for _ in $(seq 100); do [[ -e "$3/ready" ]] && break; sleep 0.05; done
}

# write_full_image PATH: a valid image of 131072 bytes whose payload has no run of equal bytes.
write_full_image() {
    python3 - "$1" <<'PY'
import sys
image = bytearray(b"MURDAX") + bytes((i * 7 + 1) % 251 + 1 for i in range(6, 131072))
open(sys.argv[1], "wb").write(image)
PY
}
