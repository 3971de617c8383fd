// The station window's command line on Windows: read whole as Unicode, with "/?" and "-?"
// asking for the usage as of every Windows program; and where a window program's messages go.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "stationwindow/StationHost.h"

// The program's arguments as UTF-8, its own name first.
std::vector<std::string> StationCommandLine();

// What the usage says after the options on Windows: the ports by the names Windows gives them,
// those `host` has now, and the folders of the record and of the remembered choices.
std::string StationUsageFooter(zubrel::stationwindow::StationHost& host);

// `text` with CRLF line ends, as every Windows editor and console shows them.
std::string WithCrlf(const std::string& text);

// The usage or what was wrong with the arguments, with CRLF line ends: to standard output (or
// error) when it is a file or a pipe, as `zubrel32-station.exe /? > usage.txt` asks; else in a
// window of its own, since a window program started from Explorer or a console has no console
// of its own to write to; it returns when that window is closed.
void TellAboutArguments(const std::string& message, bool error);

// That window, shown: the text in a fixed-width font, so that the usage's columns line up,
// read-only and selectable, with OK. Its class is "Zubrel32Usage"; the text is control
// kUsageTextId.
constexpr int kUsageTextId = 100;
HWND OpenUsageWindow(const std::string& message, bool error);
