#!/usr/bin/env bash
# The service's unit as systemd reads it: systemd-analyze verify accepts it (its ExecStart
# pointed at the built program, as no package is installed), and systemd-analyze security rates
# its exposure at most 1.6 ("OK"), as the station guide says.
#   verify-unit.sh UNIT-FILE PROGRAM
set -euo pipefail
unit=$1 program=$2
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze missing (the Debian package systemd): unit not verified"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# An instance, as systemctl enable zubrel32-station@line3 makes one.
sed "s#/usr/bin/zubrel32-flash#$program#" "$unit" >"$work/zubrel32-station@line3.service"
systemd-analyze verify --man=no "$work/zubrel32-station@line3.service"
systemd-analyze security --offline=true --threshold=16 "$work/zubrel32-station@line3.service" \
    >"$work/security" || { cat "$work/security"; echo "exposure above 1.6" >&2; exit 1; }
tail -1 "$work/security"
