// The fixed texts of the Qt windows; their numbers are in mainwindow/ControlNumbers.h.
#pragma once

#include "mainwindow/ControlNumbers.h"

namespace zubrel::resource {

// The text of the window menu's About entry (string 101, IDS_ABOUTBOX).
constexpr const char* kAboutBoxMenuText = "關於 Zubrel32(&A)...";

constexpr const char* kMainCaption = "ZubrelWinXP32 Version:1.2";
constexpr const char* kAboutCaption = "About ZubrelWinXP32";
constexpr const char* kAddressCaption = "IP Address";

// Every dialog is laid out in units of this font.
constexpr const char* kDialogFontFamily = "Courier New";
constexpr int kDialogFontPointSize = 10;

}  // namespace zubrel::resource
