// zubrel32-window-probe.exe: what an end-to-end test reads off the running window under Wine,
// from another process as a screen reader would. "text ID" prints the text of control ID of the
// main window; "center ID" prints the screen position of its middle, where a click lands;
// "frame" prints the main window's left, top, width and height on the screen; "ready" prints
// "ready". Exit status 1 while the main window is not up.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/Utf8.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "ready") == 0) {
        std::puts("ready");
        return 0;
    }
    HWND window = ::FindWindowW(L"#32770", L"ZubrelWinXP32 Version:1.2");
    if (argc == 2 && std::strcmp(argv[1], "frame") == 0) {
        RECT frame{};
        if (window == nullptr || !::GetWindowRect(window, &frame)) return 1;
        std::printf("%ld %ld %ld %ld\n", frame.left, frame.top, frame.right - frame.left,
                    frame.bottom - frame.top);
        return 0;
    }
    if (argc != 3) {
        std::fputs("usage: zubrel32-window-probe text|center ID | frame | ready\n", stderr);
        return 2;
    }
    HWND control = window == nullptr ? nullptr : ::GetDlgItem(window, std::atoi(argv[2]));
    if (control == nullptr) return 1;
    if (std::strcmp(argv[1], "text") == 0) {
        // Asked of the control itself: GetWindowText of another process's window reads only a
        // caption, which an edit field does not keep.
        const auto length = ::SendMessageW(control, WM_GETTEXTLENGTH, 0, 0);
        std::vector<wchar_t> text(static_cast<std::size_t>(length) + 1, L'\0');
        ::SendMessageW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
        std::fputs(zubrel::Utf8(text.data()).c_str(), stdout);
        return 0;
    }
    RECT rect{};
    ::GetWindowRect(control, &rect);
    std::printf("%ld %ld\n", (rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    return 0;
}
