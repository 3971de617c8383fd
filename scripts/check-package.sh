#!/usr/bin/env bash
# Builds the Debian package and checks it as a user would get it: lintian, the desktop entry and
# AppStream validators, then (as root) installs it with apt-get, runs each program, opens the
# window on a virtual X server, finds each manual page, purges it and checks that none of its
# files is left. Without root the install part is skipped (in CI, where CI is set, it fails).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/package.sh
deb=$(ls dist/zubrel32_*.deb)
work=$(mktemp -d)
cleanup() {
    if [ "$(id -u)" -eq 0 ] && dpkg-query -W -f='${Status}' zubrel32 2>/dev/null | grep -q 'ok installed'
    then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -q zubrel32 >/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "-- lintian"
# Fails on any error or warning that is not overridden (overrides ship in the package).
status=0
lintian --fail-on error,warning --pedantic "$deb" >"$work/lintian" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian" || true
[ "$status" -eq 0 ] || { echo "lintian failed ($status)" >&2; exit 1; }
echo "lintian: clean"

echo "-- desktop entry and AppStream metadata, as shipped"
dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/zubrel32.desktop"
appstreamcli validate --no-net "$work"/root/usr/share/metainfo/*.metainfo.xml

if [ "$(id -u)" -ne 0 ]; then
    if [ -n "${CI:-}" ]; then
        echo "installing the package needs root" >&2
        exit 1
    fi
    echo "-- not root: install, run and purge skipped"
    exit 0
fi

echo "-- apt-get install"
# Minimal images may tell dpkg to leave out manual pages; this package's own are let in, so
# that man finds them (the rule itself stays).
dpkg_options=()
if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    echo "dpkg leaves out /usr/share/man here (/etc/dpkg/dpkg.cfg.d): zubrel32's pages let in"
    dpkg_options=(-o "Dpkg::Options::=--path-include=/usr/share/man/man1/zubrel32*")
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${dpkg_options[@]}" \
    "./$deb" >/dev/null
dpkg-query -L zubrel32 | sort >"$work/files"

echo "-- the programs"
if [ -x /usr/bin/zubrel32-flash ]; then
    # Its version is the package's: both come from project() in CMakeLists.txt.
    version=$(zubrel32-flash --version)
    echo "$version"
    grep -qF "$(dpkg-deb -f "$deb" Version)" <<<"$version" || {
        echo "zubrel32-flash --version does not name the package's version" >&2
        exit 1
    }
    # A sample image: the 16-byte header starting with the signature, then 1024 bytes of payload.
    { printf 'MURDAX\0\0\0\0\0\0\0\0\0\0'; head -c 1024 /dev/zero | tr '\0' U; } >"$work/sample.BIN"
    zubrel32-flash inspect "$work/sample.BIN"
else
    echo "zubrel32-flash is not in this package: its checks skipped"
fi
zubrel32-devicesim --help >/dev/null
echo "zubrel32-devicesim --help: ok"

# The window, on a virtual X server: its title must appear among the server's windows.
env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" bash -c '
    zubrel32 &
    pid=$!
    for _ in $(seq 100); do
        if xwininfo -root -tree | grep -qF "\"ZubrelWinXP32 Version:1.2\""; then
            echo "zubrel32: window \"ZubrelWinXP32 Version:1.2\" open"
            kill "$pid"; wait "$pid" 2>/dev/null
            exit 0
        fi
        sleep 0.1
    done
    kill "$pid"
    echo "zubrel32: the window did not open within 10 s" >&2
    exit 1'

echo "-- manual pages"
for program in $(grep '^/usr/bin/' "$work/files"); do
    page=$(man -w "$(basename "$program")")
    [ "$page" = "/usr/share/man/man1/$(basename "$program").1.gz" ] || {
        echo "man -w $(basename "$program") found $page" >&2
        exit 1
    }
    echo "$page"
done

echo "-- apt-get purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q zubrel32 >/dev/null
left=0
while read -r path; do
    [ -e "$path" ] || continue
    if [ -d "$path" ] && { [ -n "$(ls -A "$path")" ] || dpkg-query -S "$path" >/dev/null 2>&1; }; then
        continue  # a directory that other packages use
    fi
    echo "left after purge: $path" >&2
    left=1
done <"$work/files"
[ "$left" -eq 0 ]
echo "purged; none of its $(wc -l <"$work/files") paths is left"
