// Numbers and fixed texts of the windows: templates, controls, icon, menu command and string.
#pragma once

namespace zubrel::resource {

// Dialog templates and the icon group.
constexpr int IDD_ABOUTBOX = 100;
constexpr int IDD_ZUBREL32_DIALOG = 102;
constexpr int IDR_MAINFRAME = 128;
constexpr int IDD_INPUTIP = 129;

// Buttons. The fields (1000, 1001, 1004, 1005) are numbered in devicelink/MainWindowOps.h.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDC_LOAD_BIN = 3;
constexpr int IDC_ABOUT = 1002;
constexpr int IDC_IPADDRESS = 1003;
constexpr int IDC_ADDRESS_EDIT = 1000;  // in the address dialog

// The About entry of the window menu and its text (string 101).
constexpr unsigned IDM_ABOUTBOX = 0x0010;
constexpr int IDS_ABOUTBOX = 101;
constexpr const char* kAboutBoxMenuText = "關於 Zubrel32(&A)...";

constexpr const char* kMainCaption = "ZubrelWinXP32 Version:1.2";
constexpr const char* kAboutCaption = "About ZubrelWinXP32";
constexpr const char* kAddressCaption = "IP Address";

// Every dialog is laid out in units of this font.
constexpr const char* kDialogFontFamily = "Courier New";
constexpr int kDialogFontPointSize = 10;

}  // namespace zubrel::resource
