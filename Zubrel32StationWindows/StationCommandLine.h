// The station window's command line on Windows: read whole as Unicode, with "/?" and "-?"
// asking for the usage as of every Windows program; and where a window program's messages go.
#pragma once

#include <string>
#include <vector>

// The program's arguments as UTF-8, its own name first.
std::vector<std::string> StationCommandLine();

// The usage or what was wrong with the arguments: to standard output (or error) when it is a
// file or a pipe, as `zubrel32-station.exe /? > usage.txt` asks; else in a message box, since a
// window program started from Explorer or a console has no console of its own to write to.
void TellAboutArguments(const std::string& message, bool error);
