// The About box (template 100): the icon, the version and a Quit button.
#pragma once

#include <windows.h>

class CAboutDlg {
public:
    // Runs the box modally over `owner`, which stays disabled until it closes. Its Quit button,
    // Esc and its close box end it.
    static INT_PTR DoModal(HWND owner);

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
};
