// The small dialogs open centred over the window that owns them, as their templates at (0, 0)
// ask; the main window is centred on the screen by its template's style.
#pragma once

#include <windows.h>

inline void CenterOverOwner(HWND dialog) {
    HWND owner = ::GetWindow(dialog, GW_OWNER);
    RECT box{};
    RECT over{};
    if (owner == nullptr || !::GetWindowRect(dialog, &box) || !::GetWindowRect(owner, &over)) {
        return;
    }
    const int width = box.right - box.left;
    const int height = box.bottom - box.top;
    int x = over.left + (over.right - over.left - width) / 2;
    int y = over.top + (over.bottom - over.top - height) / 2;
    // Kept on the monitor's work area, so no part of the dialog opens off the screen.
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (::GetMonitorInfoW(::MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST), &monitor)) {
        const RECT& area = monitor.rcWork;
        if (x + width > area.right) x = area.right - width;
        if (y + height > area.bottom) y = area.bottom - height;
        if (x < area.left) x = area.left;
        if (y < area.top) y = area.top;
    }
    ::SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}
