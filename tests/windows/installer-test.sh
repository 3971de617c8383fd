#!/usr/bin/env bash
# The MSI under Wine, as an administrator would use it: a quiet install, the files and the
# Start-menu shortcut in place, both installed programs start (zubrel32-flash --version; the
# window opens), a quiet uninstall, and nothing left behind.
#   on-display.sh installer-test.sh MSI   (WINEPREFIX set; exit 77 when the MSI is not built)
set -euo pipefail
msi="$1"
[[ -f "$msi" ]] || { echo "no installer at $msi: run scripts/build-windows.sh"; exit 77; }
: "${WINEPREFIX:?}"
wine=/usr/lib/wine/wine64
export WINEDEBUG=-all
[[ -f "$WINEPREFIX/system.reg" ]] || "$wine" wineboot -i

folder="$WINEPREFIX/drive_c/Program Files/Zubrel32"
# The installer asks for the machine's Start menu (ALLUSERS=1); Wine's installer puts the
# shortcut into the user's.
shortcuts=("$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Zubrel32.lnk"
    "$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Zubrel32.lnk")
shortcut_exists() { [[ -f "${shortcuts[0]}" || -f "${shortcuts[1]}" ]]; }
fail() { echo "FAIL: $*"; exit 1; }
windows_msi="Z:${msi//\//\\}"
uninstall() { "$wine" msiexec /x "$windows_msi" /qn || true; }
trap uninstall EXIT

"$wine" msiexec /i "$windows_msi" /qn || fail "msiexec /i"
for file in zubrel32.exe zubrel32-flash.exe zubrel32-flash.txt LICENSE.txt COPYRIGHT.txt \
    COPYRIGHT-mingw-w64.txt WINDOWS.txt; do
    [[ -f "$folder/$file" ]] || fail "$file is not installed"
done
shortcut_exists || fail "no Start-menu shortcut"
"$wine" reg query 'HKLM\Software\Zubrel32' >/dev/null 2>&1 || fail "no install record"

version=$("$wine" 'C:\Program Files\Zubrel32\zubrel32-flash.exe' --version | tr -d '\r')
[[ "$version" == *1.2.0* ]] || fail "zubrel32-flash --version said: $version"

# The window opens: its caption appears on the display.
"$wine" 'C:\Program Files\Zubrel32\zubrel32.exe' &
program=$!
opened=no
for _ in $(seq 100); do
    if xdotool search --name '^ZubrelWinXP32 Version:1.2$' >/dev/null 2>&1; then
        opened=yes
        break
    fi
    sleep 0.1
done
kill "$program" 2>/dev/null || true
wait "$program" 2>/dev/null || true
[[ $opened == yes ]] || fail "the window did not open"

trap - EXIT
"$wine" msiexec /x "$windows_msi" /qn || fail "msiexec /x"
[[ ! -e "$folder" ]] || fail "left behind: $(ls "$folder")"
! shortcut_exists || fail "the shortcut is left behind"
! "$wine" reg query 'HKLM\Software\Zubrel32' >/dev/null 2>&1 || fail "the install record is left"
echo "installed, started and removed cleanly"
