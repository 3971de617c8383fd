#!/usr/bin/env bash
# Builds the three Debian packages and the Ansible collection and checks them as a user would get
# them: lintian on each package, the desktop entry and AppStream validators, the collection's
# module documentation through ansible-doc; then (as root) installs zubrel32-flash alone and
# shows that nothing of Qt came with it, installs the other two, runs each program, opens the
# window on a virtual X server, finds each manual page, purges all three and checks that none of
# their files is left. Without root the install part is skipped (in CI, where CI is set, it
# fails).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/package.sh
flash_deb=$(ls dist/zubrel32-flash_*.deb)
window_deb=$(ls dist/zubrel32_*.deb)
devicesim_deb=$(ls dist/zubrel32-devicesim_*.deb)
packages=(zubrel32-flash zubrel32 zubrel32-devicesim)
work=$(mktemp -d)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
cleanup() {
    if [ "$(id -u)" -eq 0 ]; then
        for package in "${packages[@]}"; do
            if installed "$package"; then
                DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$package" >/dev/null
            fi
        done
    fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "-- lintian"
# Fails on any error or warning that is not overridden (overrides ship in the package).
# One run for the three (each finding names its package): lintian's start-up is most of its time.
status=0
lintian --fail-on error,warning --pedantic "$flash_deb" "$window_deb" "$devicesim_deb" \
    >"$work/lintian" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian" || true
[ "$status" -eq 0 ] || { echo "lintian failed ($status)" >&2; exit 1; }
echo "lintian: zubrel32-flash, zubrel32 and zubrel32-devicesim clean"
versions=$(for deb in "$flash_deb" "$window_deb" "$devicesim_deb"; do dpkg-deb -f "$deb" Version; done | sort -u)
[ "$(wc -l <<<"$versions")" -eq 1 ] || { echo "the packages' versions differ: $versions" >&2; exit 1; }

echo "-- desktop entry and AppStream metadata, as shipped"
dpkg-deb -x "$window_deb" "$work/root"
for entry in zubrel32 zubrel32-station; do
    desktop-file-validate "$work/root/usr/share/applications/$entry.desktop"
done
appstreamcli validate --no-net "$work"/root/usr/share/metainfo/*.metainfo.xml

echo "-- the collection zubrel32.fleet, as shipped"
# Installed from its tarball into the scratch folder; ansible-doc renders each module's
# documentation, which fails on a DOCUMENTATION block it cannot read.
export ANSIBLE_HOME="$work/ansible" ANSIBLE_LOCAL_TEMP="$work/ansible/tmp"
ANSIBLE_COLLECTIONS_PATH="$work/collections" \
    ansible-galaxy collection install dist/zubrel32-fleet-*.tar.gz -p "$work/collections" >/dev/null
for module in devices installed program report; do
    ANSIBLE_COLLECTIONS_PATH="$work/collections" ansible-doc zubrel32.fleet.$module >"$work/doc"
    grep -q '^EXAMPLES:' "$work/doc" && grep -q '^RETURN VALUES:' "$work/doc" || {
        echo "ansible-doc zubrel32.fleet.$module shows no examples or return values" >&2
        exit 1
    }
    # Debian's ansible-core is the oldest that meta/runtime.yml declares: no markup of a later
    # one may show literally (O(), V(), P() came with 2.15).
    if grep -E '\b[OVPE]\(' "$work/doc"; then
        echo "ansible-doc zubrel32.fleet.$module shows markup its ansible-core does not know" >&2
        exit 1
    fi
    echo "ansible-doc zubrel32.fleet.$module: $(wc -l <"$work/doc") lines"
done
ANSIBLE_COLLECTIONS_PATH="$work/collections" ansible-doc -t role zubrel32.fleet.site >/dev/null
echo "ansible-doc -t role zubrel32.fleet.site: ok"
bash scripts/check-collection.sh dist/zubrel32-fleet-*.tar.gz

if [ "$(id -u)" -ne 0 ]; then
    if [ -n "${CI:-}" ]; then
        echo "installing the package needs root" >&2
        exit 1
    fi
    echo "-- not root: install, run and purge skipped"
    exit 0
fi

# Minimal images may tell dpkg to leave out manual pages; these packages' own are let in, so
# that man finds them (the rule itself stays).
dpkg_options=()
if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    echo "dpkg leaves out /usr/share/man here (/etc/dpkg/dpkg.cfg.d): zubrel32's pages let in"
    dpkg_options=(-o "Dpkg::Options::=--path-include=/usr/share/man/man1/zubrel32*")
fi
apt_install() {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "${dpkg_options[@]}" "$@" >/dev/null
}

echo "-- zubrel32-flash alone"
# What a headless site host gets: the packages this install adds, and everything the package
# depends on, directly or not, must hold nothing of Qt (the build machine has Qt already, so the
# closure of its dependencies is what shows it).
dpkg-query -W -f='${Package}\n' | sort >"$work/before"
if [ ${#dpkg_options[@]} -eq 0 ]; then
    # Through the role's install step, as a site host gets it: the package from the controller
    # (here the same machine), installed with apt.
    # The step becomes root (become); this machine may have no sudo, and root's su asks for
    # no password.
    ANSIBLE_COLLECTIONS_PATH="$work/collections" ansible localhost -c local \
        -e ansible_python_interpreter=/usr/bin/python3 -e "zubrel32_deb=$flash_deb" \
        -e ansible_become_method=su \
        -m ansible.builtin.include_role -a 'name=zubrel32.fleet.site tasks_from=install' \
        >"$work/role" 2>&1 || { cat "$work/role" >&2; exit 1; }
    echo "installed by the role zubrel32.fleet.site (tasks_from=install)"
else
    apt_install "./$flash_deb"
fi
dpkg-query -W -f='${Package}\n' | sort >"$work/after"
echo "installed: $(comm -13 "$work/before" "$work/after" | tr '\n' ' ')"
apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances zubrel32-flash | grep -v '^ ' | sort -u >"$work/closure"
if grep -Ei '^(lib)?qt|^libx11|^fonts-' "$work/closure"; then
    echo "zubrel32-flash brings the packages above: a site host would need Qt or a display" >&2
    exit 1
fi
if ldd /usr/bin/zubrel32-flash | grep -i qt; then
    echo "zubrel32-flash loads Qt" >&2
    exit 1
fi
echo "zubrel32-flash depends on: $(grep -vx zubrel32-flash "$work/closure" | tr "\n" " ")- none of Qt, X or fonts"

echo "-- zubrel32-flash"
# Its version is the package's: both come from project() in CMakeLists.txt.
version=$(zubrel32-flash --version)
echo "$version"
grep -qF "$(dpkg-deb -f "$flash_deb" Version)" <<<"$version" || {
    echo "zubrel32-flash --version does not name the package's version" >&2
    exit 1
}
# A sample image: the 16-byte header starting with the signature, then 1024 bytes of payload.
{ printf 'MURDAX\0\0\0\0\0\0\0\0\0\0'; head -c 1024 /dev/zero | tr '\0' U; } >"$work/sample.BIN"
zubrel32-flash inspect "$work/sample.BIN"

echo "-- apt-get install zubrel32 zubrel32-devicesim"
apt_install "./$window_deb" "./$devicesim_deb"
for package in "${packages[@]}"; do dpkg-query -L "$package"; done | sort -u >"$work/files"

echo "-- the other programs"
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

# The station window likewise, its choosing open (no image nor port given).
env -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$work/config" xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" bash -c '
    zubrel32-station &
    pid=$!
    for _ in $(seq 100); do
        if xwininfo -root -tree | grep -qF "\"Zubrel32 Station\""; then
            echo "zubrel32-station: window \"Zubrel32 Station\" open"
            kill "$pid"; wait "$pid" 2>/dev/null
            exit 0
        fi
        sleep 0.1
    done
    kill "$pid"
    echo "zubrel32-station: the window did not open within 10 s" >&2
    exit 1'
zubrel32-station --help | grep -q -- --interface
echo "zubrel32-station --help: ok"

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
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" >/dev/null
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
echo "purged; none of their $(wc -l <"$work/files") paths is left"
