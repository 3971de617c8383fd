#!/usr/bin/env bash
# Runs the stations benchmark: the collection's station_rollout.yml through the real
# ansible-playbook over three running stations against one, then a unit's session while its
# station reloads against one without, on station hosts in network namespaces that the benchmark
# builds and removes (198.18.100.0/24 and 198.18.11-13.0/24); prints the ratios. Root.
#   bench/sites/stations.sh [BUILD-DIR] [--runs N] [--reload-seconds S]
set -euo pipefail
source "$(dirname "$0")/run-bench.sh"
run_bench stationsbench stations_bench.py "$@"
