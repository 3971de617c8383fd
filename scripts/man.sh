#!/usr/bin/env bash
# Shows a manual page from the source tree, as the package installs it, with no build:
#   scripts/man.sh [PAGE] [--platform linux|windows]
# PAGE is zubrel32, zubrel32-flash (the default), zubrel32-station or zubrel32-devicesim. The
# page's source (packaging/man/PAGE.1.scd) holds lines for one platform alone and the version
# as @PROJECT_VERSION@; this keeps the platform's lines, puts the version in, and hands the
# page to scdoc and man. Needs scdoc and man (sudo apt-get install scdoc man-db).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
page=zubrel32-flash
platform=linux
while [[ $# -gt 0 ]]; do
    case "$1" in
        --platform) platform="$2"; shift 2 ;;
        -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "man.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
        *) page="${1%.1}"; shift ;;
    esac
done
source="$here/packaging/man/$page.1.scd"
if [[ ! -f "$source" ]]; then
    pages=$(cd "$here/packaging/man" && ls ./*.1.scd | sed 's|^\./||; s|\.1\.scd$||' | paste -sd' ')
    echo "man.sh: no manual page \"$page\"; the pages are: $pages" >&2
    exit 2
fi
for tool in scdoc man; do
    if ! command -v "$tool" >/dev/null; then
        echo "man.sh: needs $tool: sudo apt-get install scdoc man-db" >&2
        exit 1
    fi
done
version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
page_text=$(sed "s/@PROJECT_VERSION@/$version/g" "$source" |
    awk -v platform="$platform" -f "$here/packaging/man/for-platform.awk" | scdoc)
# man reads a page from standard input with -l -; it pages on a terminal and prints otherwise.
man -l - <<<"$page_text"
