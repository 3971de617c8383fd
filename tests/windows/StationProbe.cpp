// zubrel32-station-probe.exe: what an end-to-end test reads off the running station window
// under Wine, from another process as a screen reader would. "dump" prints a line per control:
// its number (a tile's part as TILE.PART), 1 or 0 as it is shown or hidden, and its text;
// "center ID" or "center TILE.PART" prints the screen position of its middle, where a click
// lands; "close" asks the window to close as its close box does; "ready" prints "ready". Exit
// status 1 while the station window is not up.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Zubrel32StationWindows/StationControlNumbers.h"
#include "platform/windows/Utf8.h"

namespace {

// Asked of the control itself: GetWindowText of another process's window reads only a caption.
std::string TextOf(HWND control) {
    const auto length = ::SendMessageW(control, WM_GETTEXTLENGTH, 0, 0);
    std::vector<wchar_t> text(static_cast<std::size_t>(length) + 1, L'\0');
    ::SendMessageW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    std::string utf8 = zubrel::Utf8(text.data());
    for (char& c : utf8) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return utf8;
}

void PrintControl(HWND control, const std::string& prefix) {
    const std::string id = prefix + std::to_string(::GetDlgCtrlID(control));
    std::printf("%s %d %s\n", id.c_str(), ::IsWindowVisible(control) ? 1 : 0,
                TextOf(control).c_str());
}

HWND ControlAt(HWND window, const char* path) {
    char* rest = nullptr;
    const int id = static_cast<int>(std::strtol(path, &rest, 10));
    // The tiles are in the tile room.
    HWND control =
        ::GetDlgItem(id >= IDC_FIRST_TILE ? ::GetDlgItem(window, IDC_TILE_ROOM) : window, id);
    if (control != nullptr && *rest == '.') {
        control = ::GetDlgItem(control, static_cast<int>(std::strtol(rest + 1, nullptr, 10)));
    }
    return control;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "ready") == 0) {
        std::puts("ready");
        return 0;
    }
    HWND window = ::FindWindowW(L"Zubrel32Station", nullptr);
    if (window == nullptr) return 1;
    if (argc == 2 && std::strcmp(argv[1], "dump") == 0) {
        std::printf("title 1 %s\n", TextOf(window).c_str());
        std::vector<HWND> children;
        for (HWND child = ::GetWindow(window, GW_CHILD); child != nullptr;
             child = ::GetWindow(child, GW_HWNDNEXT)) {
            children.push_back(child);
        }
        HWND room = ::GetDlgItem(window, IDC_TILE_ROOM);
        for (HWND tile = ::GetWindow(room, GW_CHILD); tile != nullptr;
             tile = ::GetWindow(tile, GW_HWNDNEXT)) {
            children.push_back(tile);
        }
        for (HWND child : children) {
            PrintControl(child, "");
            const std::string tile = std::to_string(::GetDlgCtrlID(child)) + ".";
            for (HWND part = ::GetWindow(child, GW_CHILD); part != nullptr;
                 part = ::GetWindow(part, GW_HWNDNEXT)) {
                PrintControl(part, tile);
            }
        }
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "close") == 0) {
        return ::PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0) ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "center") == 0) {
        HWND control = ControlAt(window, argv[2]);
        RECT rect{};
        if (control == nullptr || !::GetWindowRect(control, &rect)) return 1;
        std::printf("%ld %ld\n", (rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
        return 0;
    }
    std::fputs("usage: zubrel32-station-probe dump | center ID[.PART] | close | ready\n", stderr);
    return 2;
}
