// zubrel32-station.exe: the station window over the station's engine, on Windows.
#include <windows.h>
// clang-format off
#include <commctrl.h>
// clang-format on

#include "CStationWnd.h"
#include "OpenFileChooser.h"
#include "StationCommandLine.h"
#include "stationwindow/EngineHost.h"
#include "stationwindow/StationChoices.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int show) {
    const std::vector<std::string> arguments = StationCommandLine();
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    std::string message;
    int exitStatus = 0;
    zubrel::stationwindow::EngineHost host;
    const auto parsed = zubrel::stationwindow::ParseStationArguments(
        static_cast<int>(argv.size()), argv.data(), message, exitStatus, StationUsageFooter(host));
    if (!parsed) {
        TellAboutArguments(message, exitStatus != 0);
        return exitStatus;
    }

    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES;
    ::InitCommonControlsEx(&controls);

    zubrel::stationwindow::StationConsole console(host,
                                                  zubrel::stationwindow::DefaultChoicesPath());
    // With --start the station starts before the window is made: its first probe does not
    // wait for the screen. What keeps it from starting shows on the choosing.
    if (console.Begin(*parsed)) console.Start();
    OpenFileChooser chooser;
    CStationWnd window(console, chooser);
    if (!window.Create()) return 1;
    window.Begin(false, show);
    window.RunMessageLoop();
    return 0;
}
