#!/usr/bin/env bash
# What a technician reads on Windows: the zip's documents and zubrel32-flash.exe's usage speak
# of Windows (no Linux paths, signals or tools, no placeholders left), WINDOWS.txt is plain text
# for the person who unpacked the zip, and "/?" and "-?" print the usage as --help does, of
# zubrel32-flash.exe and of zubrel32-station.exe.
#   documents-test.sh ZIP FLASH_EXE STATION_EXE   (WINEPREFIX set; exit 77 when the zip is not built)
set -uo pipefail
zip="$1"
flash="$2"
station="$3"
[[ -f "$zip" ]] || { echo "no zip at $zip: run scripts/build-windows.sh"; exit 77; }
wine=/usr/lib/wine/wine64
export WINEDEBUG=-all
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
document() { unzip -p "$zip" "*/$1"; }
lacks() { grep -qF -- "$3" <<<"$2" || fail "$1 does not say: $3"; }
# Fails with the lines of $2 that match the extended regular expression $3.
never() {
    local found
    found=$(grep -nE -- "$3" <<<"$2")
    [[ -z "$found" ]] || fail "$1 holds $3: $found"
}

# Linux's names: the XDG folder, its permission bits, signals, tools and manual-page sections.
linux_only='XDG_CONFIG_HOME|XDG_STATE_HOME|~/\.config|~/\.local|rp_filter|/dev/stdin|chmod|install -m|\beth[0-9]|SIGTERM|SIGINT|\b143\b|sha256sum|zubrel32\(1\)|zubrel32-devicesim|ssh\(1\)'

manual=$(document zubrel32-flash.txt)
[[ -n "$manual" ]] || fail "the zip has no zubrel32-flash.txt"
never "the manual" "$manual" '@[A-Z_]+@'
never "the manual" "$manual" "$linux_only"
for said in '%APPDATA%\Zubrel32\password' 'Ctrl+Break' 'certutil -hashfile' 'Get-FileHash' \
    'NetAdapter' 'access control list' '/?' '0xC000013A'; do
    lacks "the manual" "$manual" "$said"
done

notes=$(document WINDOWS.txt)
[[ -n "$notes" ]] || fail "the zip has no WINDOWS.txt"
never "WINDOWS.txt" "$notes" '@[A-Z_]+@'
# Markdown (headings, images, links, code spans) and the build's or the tests' steps.
never "WINDOWS.txt" "$notes" '^#|!\[|\]\(|`'
never "WINDOWS.txt" "$notes" 'apt-get|install-deps|build-windows|cmake|ctest|Debian|mingw-w64 |wixl|Wine'
never "WINDOWS.txt" "$notes" "$linux_only"
[[ -z $(grep -vc $'\r$' <<<"$notes" | grep -v '^0$') ]] || fail "WINDOWS.txt has lines without CRLF"
for said in 'zubrel32.exe' 'New-NetFirewallRule' 'UDP' '36' '$env:APPDATA\Zubrel32\password' \
    'Notepad' '"password"' 'ZUBREL32_PASSWORD' 'PATH' 'Uninstall' \
    'zubrel32-flash /?' 'zubrel32-station.exe' 'Zubrel32 Station' '%LOCALAPPDATA%\Zubrel32' \
    '%APPDATA%\Zubrel32\station' 'zubrel32-station /?' '--start'; do
    lacks "WINDOWS.txt" "$notes" "$said"
done
# Each station port's fixed address, both ways, and what to do for each refusal a tile shows.
for said in '192.168.1.0/24' 'Use the following IP address' 'New-NetIPAddress -InterfaceAlias' \
    '-Dhcp Disabled' 'units answer through this port: one unit per port' \
    'this port shares a network with another station port' \
    "the unit's link-layer address cannot be read"; do
    lacks "WINDOWS.txt" "$notes" "$said"
done

# The usage: the same text for --help, /? and -?, of the program and of a command, exit 0.
# Into a file, not a pipe: the wineserver that the first run starts would hold a pipe open.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
usage() {
    "$wine" "${program:-$flash}" "$@" >"$out" 2>&1
    local status=$?
    tr -d '\r' <"$out"
    return $status
}
help=$(usage --help)
never "--help" "$help" "$linux_only"
lacks "--help" "$help" '%APPDATA%\Zubrel32\password'
for asked in '/?' '-?'; do
    text=$(usage "$asked")
    status=$?
    [[ $status -eq 0 ]] || fail "zubrel32-flash $asked exits $status: $text"
    [[ "$text" == "$help" ]] || fail "zubrel32-flash $asked is not the usage: $text"
done
[[ "$(usage program /?)" == "$(usage program --help)" ]] || fail "zubrel32-flash program /? is not program --help"

# The station window, a window program, writes its usage to a file or a pipe it is given, and
# shows it in a window of its own otherwise.
program=$station
help=$(usage --help)
for option in IMAGE --interface --record --start; do lacks "zubrel32-station --help" "$help" "$option"; done
for asked in '/?' '-?'; do
    text=$(usage "$asked")
    status=$?
    [[ $status -eq 0 ]] || fail "zubrel32-station $asked exits $status: $text"
    [[ "$text" == "$help" ]] || fail "zubrel32-station $asked is not the usage: $text"
done
# Its usage says how ports are named and where the record goes, with CRLF line ends.
for said in 'Get-NetAdapter' '"Ethernet 2"' '%LOCALAPPDATA%\Zubrel32' '%APPDATA%\Zubrel32\station'; do
    lacks "zubrel32-station /?" "$help" "$said"
done
usage /? >/dev/null
[[ -s "$out" && -z $(grep -vc $'\r$' "$out" | grep -v '^0$') ]] ||
    fail "zubrel32-station /? has lines without CRLF"
text=$(usage --colour)
status=$?
[[ $status -ne 0 && "$text" == *--colour* ]] || fail "zubrel32-station --colour exits $status: $text"
unset program

[[ $failures -eq 0 ]] || exit 1
echo "the documents and the usage speak of Windows"
