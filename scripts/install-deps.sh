#!/usr/bin/env bash
# Installs the Debian packages Zubrel32 needs to build, run and test, when they are missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev   # Qt 6 Widgets and Qt Test
    libgtest-dev libgmock-dev libbenchmark-dev   # unit tests and benchmarks
    libcli11-dev nlohmann-json3-dev              # options (zubrel32-flash, the simulator), JSON
    libssl-dev                                   # SHA-256 of the image (libcrypto)
    fonts-liberation                             # metric stand-in for Courier New
    fonts-wqy-zenhei                             # Chinese text of the About menu entry
    xvfb xauth x11-utils imagemagick twm         # screenshot of the main window
    iproute2 nftables                            # private network namespaces for end-to-end tests,
                                                 # packet loss inside them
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

    libmicrohttpd-dev                            # the station's page and API (stationweb/)
    systemd chromium chromium-driver             # ... its unit checked (systemd-analyze), its page
    python3-prometheus-client                    # in a browser, its metrics parsed
)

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
