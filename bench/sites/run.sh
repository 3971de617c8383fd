#!/usr/bin/env bash
# Runs the sites benchmark: the collection's upgrade.yml through the real ansible-playbook, four
# sites of eight simulated devices against one site, on site hosts in network namespaces that the
# benchmark builds and removes (198.18.100.0/24 and 198.18.11-14.0/24); prints the ratio, the
# CPU-seconds of one site's run by part and where its time goes. Root.
#   bench/sites/run.sh [BUILD-DIR] [--runs N] [--sites N] [--devices N]
set -euo pipefail
source "$(dirname "$0")/run-bench.sh"
run_bench sitesbench sites_bench.py "$@"
