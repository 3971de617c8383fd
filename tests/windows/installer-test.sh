#!/usr/bin/env bash
# The MSI under Wine, as an administrator would use it: a quiet install, the files and the
# Start-menu shortcuts in place (the station's to the station window), the uninstall entry's
# icon, folder and links, the installed programs start (zubrel32-flash --version; the window and
# the station window open), a quiet uninstall, and nothing left behind.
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
menus=("$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
    "$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/AppData/Roaming/Microsoft/Windows/Start Menu/Programs")
entries=("Zubrel32" "Zubrel32 Station" "Zubrel32 on Windows (read me)" "Zubrel32 command line manual"
    "Zubrel32 command prompt")
shortcut_exists() { [[ -f "${menus[0]}/$1.lnk" || -f "${menus[1]}/$1.lnk" ]]; }
any_shortcut_exists() {
    for entry in "${entries[@]}"; do shortcut_exists "$entry" && return 0; done
    return 1
}
fail() { echo "FAIL: $*"; exit 1; }
windows_msi="Z:${msi//\//\\}"
uninstall() { "$wine" msiexec /x "$windows_msi" /qn || true; }
trap uninstall EXIT

"$wine" msiexec /i "$windows_msi" /qn || fail "msiexec /i"
for file in zubrel32.exe zubrel32-station.exe zubrel32-flash.exe zubrel32-flash.txt LICENSE.txt COPYRIGHT.txt \
    COPYRIGHT-mingw-w64.txt WINDOWS.txt; do
    [[ -f "$folder/$file" ]] || fail "$file is not installed"
done
for entry in "${entries[@]}"; do
    shortcut_exists "$entry" || fail "no Start-menu shortcut \"$entry\""
done
# The station's entry starts the station window, with the station's icon.
for menu in "${menus[@]}"; do
    link="$menu/Zubrel32 Station.lnk"
    [[ -f "$link" ]] || continue
    strings -e l "$link" | grep -q 'zubrel32-station\.exe' ||
        fail "\"Zubrel32 Station\" does not start zubrel32-station.exe"
done
"$wine" reg query 'HKLM\Software\Zubrel32' >/dev/null 2>&1 || fail "no install record"
# Apps' entry: the icon (kept by its extension, or Apps shows none), the folder, the links.
uninstall_entry=$("$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s |
    tr -d '\r')
products=$("$wine" reg query 'HKCR\Installer\Products' /s | tr -d '\r')
for expected in 'InstallLocation    REG_SZ    C:\Program Files\Zubrel32\' \
    'ReadMe    REG_SZ    C:\Program Files\Zubrel32\WINDOWS.txt' 'HelpLink    REG_SZ    https://'; do
    grep -qF "$expected" <<<"$uninstall_entry" || fail "the uninstall entry lacks: $expected"
done
grep -qE 'ProductIcon +REG_SZ +.*\.exe$' <<<"$products" || fail "no product icon ending in .exe"

version=$("$wine" 'C:\Program Files\Zubrel32\zubrel32-flash.exe' --version | tr -d '\r')
[[ "$version" == *1.2.0* ]] || fail "zubrel32-flash --version said: $version"

# opens PROGRAM CAPTION: the installed program, started, shows a window of that caption on the
# display within 10 s; it is ended either way.
opens() {
    local program opened=1
    "$wine" "C:\\Program Files\\Zubrel32\\$1" &
    program=$!
    for _ in $(seq 100); do
        if xdotool search --name "^$2\$" >/dev/null 2>&1; then
            opened=0
            break
        fi
        sleep 0.1
    done
    kill "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
    return "$opened"
}
opens zubrel32.exe 'ZubrelWinXP32 Version:1.2' || fail "the window did not open"
# So does the station window, at its choosing: nothing is probed before Start.
opens zubrel32-station.exe 'Zubrel32 Station' || fail "the station window did not open"

trap - EXIT
"$wine" msiexec /x "$windows_msi" /qn || fail "msiexec /x"
[[ ! -e "$folder" ]] || fail "left behind: $(ls "$folder")"
! any_shortcut_exists || fail "a shortcut is left behind"
! "$wine" reg query 'HKLM\Software\Zubrel32' >/dev/null 2>&1 || fail "the install record is left"
echo "installed, started and removed cleanly"
