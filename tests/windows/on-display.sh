#!/usr/bin/env bash
# Runs a command on a virtual X display of its own, with the Wine prefix's server started fresh
# on that display and stopped afterwards: Wine's desktop process keeps the display it was started
# with, so a server left from another display, or from none, would show no window.
#   on-display.sh COMMAND...   (WINEPREFIX set; ZUBREL32_SCREEN, say 1366x768, the screen's
#                               size, 1024x768 unless set)
set -uo pipefail
: "${WINEPREFIX:?}"
wineserver=/usr/lib/wine/wineserver
xvfb-run -a -s "-screen 0 ${ZUBREL32_SCREEN:-1024x768}x24" bash -c '
    "$0" -k 2>/dev/null; "$0" -w
    # Windows left to no window manager, as there is none: hiding one then does not wait for it.
    /usr/lib/wine/wine64 reg add "HKCU\\Software\\Wine\\X11 Driver" /v Managed /d N /f >/dev/null
    # Wine has no Courier New: Liberation Mono, made to its metrics, stands in for it, so that
    # the dialog templates are laid out as on Windows.
    /usr/lib/wine/wine64 reg add "HKCU\\Software\\Wine\\Fonts\\Replacements" /v "Courier New" \
        /d "Liberation Mono" /f >/dev/null
    "${@}"; status=$?
    "$0" -k 2>/dev/null; "$0" -w
    exit $status' "$wineserver" "$@"
