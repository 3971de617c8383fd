// The numbers of the windows' templates, controls, icon, string and menu command, which the
// resource script and both windows share. Plain #defines, in the platform's resource manner,
// because the resource compiler reads this file as well.
#pragma once

// Dialog templates, the icon group and the About entry's string.
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_ZUBREL32_DIALOG 102
#define IDR_MAINFRAME 128
#define IDD_INPUTIP 129

// Controls of the main window (template 102). Program and Quit are the system's IDOK and
// IDCANCEL.
#define IDC_LOAD_BIN 3
#define IDC_STATUS 1000
#define IDC_PROGRESS1 1001
#define IDC_ABOUT 1002
#define IDC_IPADDRESS 1003
#define IDC_ADDRESS_LINE 1004
#define IDC_VERSION_LINE 1005

// The edit field of the address dialog (template 129).
#define IDC_ADDRESS_EDIT 1000

// The About entry that the main window adds to its system menu.
#define IDM_ABOUTBOX 0x0010

#ifndef RC_INVOKED
#include "devicelink/MainWindowOps.h"

namespace zubrel {

// The main window's control that shows a field.
constexpr int FieldControl(WindowField field) {
    switch (field) {
        case WindowField::Status:
            return IDC_STATUS;
        case WindowField::AddressLine:
            return IDC_ADDRESS_LINE;
        case WindowField::VersionLine:
            return IDC_VERSION_LINE;
    }
    return IDC_STATUS;
}

}  // namespace zubrel
#endif
