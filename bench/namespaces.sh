# Sourced by the benchmarks' run.sh: removes the network namespaces a benchmark made, with every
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
