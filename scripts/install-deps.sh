#!/usr/bin/env bash
# Installs the Debian packages Zubrel32 needs, when they are missing, in two groups:
#   install-deps.sh run    what building and running the window, zubrel32-flash and the
#                          simulator needs (scripts/run.sh, scripts/try-namespace-lan.sh)
#   install-deps.sh test   that and everything the tests and checks need (scripts/test.sh);
#                          the default
#   install-deps.sh --list run|test   prints a group's packages, one a line, and installs nothing
set -euo pipefail

run_packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev    # Qt 6 Widgets
    libcli11-dev nlohmann-json3-dev              # options (zubrel32-flash, the simulator), JSON
    libssl-dev                                   # SHA-256 of the image (libcrypto)
    fonts-liberation                             # metric stand-in for Courier New
    fonts-wqy-zenhei                             # Chinese text of the About menu entry
    iproute2                                     # the try-out LAN of network namespaces
    libmicrohttpd-dev                            # the station's page and API (stationweb/)
    libtomlplusplus-dev                          # the station's config file (TOML, with lines)
)

test_packages=(
    libgtest-dev libgmock-dev libbenchmark-dev   # unit tests and benchmarks
    xvfb xauth x11-utils imagemagick twm         # screenshot of the main window
    nftables                                     # packet loss inside the end-to-end namespaces
    clang clang-tidy libclang-rt-14-dev          # static analysis and the fuzz target
    dpkg-dev file scdoc librsvg2-bin             # the Debian package: shlibdeps, manual pages, icons
    lintian desktop-file-utils appstream man-db  # ... and its checks
    g++-mingw-w64-x86-64-posix googletest        # the Windows cross build and its unit tests,
    wine64 zip bsdextrautils                     # run under Wine; its zip, the manual as text
    wixl xdotool ccache                          # the Windows installer; the Windows window
                                                 # driven under Xvfb; compiler cache
    ansible-core openssh-server python3-apt      # the collection zubrel32.fleet: built, documented,
                                                 # run over SSH to sites in namespaces, and its
                                                 # role's apt step in the package check
    ansible-lint yamllint pycodestyle            # ... and its checks offline: ansible-lint and
    python3-voluptuous                           # the sanity tests ansible-test would need a
                                                 # download for (scripts/check-collection.sh)
    systemd chromium chromium-driver             # the station's unit checked (systemd-analyze),
    python3-prometheus-client                    # its page in a browser, its metrics parsed
    faketime                                     # a station's clock past midnight
)

list_only=0
if [[ "${1:-}" == "--list" ]]; then
    list_only=1
    shift
fi
case "${1:-test}" in
    run) packages=("${run_packages[@]}") ;;
    test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
    *) echo "usage: install-deps.sh [--list] [run|test]" >&2; exit 2 ;;
esac
if [[ $list_only -eq 1 ]]; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
