# Sourced by the namespace benchmarks here: run_bench NAME SCRIPT [BUILD-DIR] [OPTION...] finds
# the build's zubrel32-flash and simulator, checks for root, and runs SCRIPT (beside this file)
# with its namespaces named zubrel-NAME-PID, removed again whatever becomes of the run.
run_bench() {
    local name=$1 script=$2
    shift 2
    local here build flash simulator program
    here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
    build="$here/build"
    if [[ $# -gt 0 && "$1" != --* ]]; then build="$(cd "$1" && pwd)"; shift; fi
    flash="$build/cli/zubrel32-flash"
    simulator="$build/tools/devicesim/zubrel32-devicesim"
    [[ $EUID -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 1; }
    for program in "$flash" "$simulator"; do
        [[ -x "$program" ]] || { echo "$program not built: cmake --build $build" >&2; exit 1; }
    done
    # The benchmark removes its hosts itself; this catches what a crash leaves.
    prefix="zubrel-$name-$$"
    source "$here/bench/namespaces.sh"
    cleanup() { remove_namespaces_named "$prefix"; }
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    PYTHONDONTWRITEBYTECODE=1 python3 "$here/bench/sites/$script" --prefix "$prefix" \
        --flash "$flash" --simulator "$simulator" "$@"
}
