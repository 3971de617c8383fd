// zubrel32-station: the station window over the station's engine. The command line is ours;
// Qt sees only the program's name.
#include <QApplication>
#include <algorithm>
#include <cstdio>

#include "CStationWindow.h"
#include "TerminationSignal.h"
#include "qtcommon/QtFileChooser.h"
#include "stationwindow/EngineHost.h"
#include "stationwindow/StationChoices.h"
#include "stationwindow/StationConsole.h"

// Reads the command line before any Qt object exists, so that usage text and errors can be printed
// without a display. It then builds the console over the host and the window over the console and
// chooser; each holds on to the earlier ones, and leaving main destroys them in reverse order. The
// console takes the arguments first and its answer tells the window whether to start at once. A
// termination signal goes through the window's close, like a user's own closing.
int main(int argc, char** argv) {
    std::string message;
    int exitStatus = 0;
    zubrel::stationwindow::EngineHost host;
    std::vector<std::string> ports = host.Ports();
    std::sort(ports.begin(), ports.end(), zubrel::stationwindow::NaturallyBefore);
    const std::string footer = zubrel::stationwindow::StationUsageFooter(
        "as the system names its network interfaces (ip link lists them: eth0, enp3s0, "
        "enx00e04c680001)",
        ports, "$XDG_STATE_HOME/zubrel32 (station-YYYY-MM-DD.jsonl)",
        zubrel::stationwindow::DefaultChoicesPath());
    const auto arguments =
        zubrel::stationwindow::ParseStationArguments(argc, argv, message, exitStatus, footer);
    // No arguments to run with means a message to print: status 0 sends it to stdout, a failure to
    // stderr.
    if (!arguments) {
        std::fputs(message.c_str(), exitStatus == 0 ? stdout : stderr);
        return exitStatus;
    }
    // QApplication keeps references to the count and the array, so both must outlive it.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    zubrel::stationwindow::StationConsole console(host,
                                                  zubrel::stationwindow::DefaultChoicesPath());
    QtFileChooser chooser;
    CStationWindow window(console, chooser);
    TerminationSignal terminate;
    QObject::connect(&terminate, &TerminationSignal::Received, &window, &QWidget::close);
    const bool start = console.Begin(*arguments);
    window.Begin(start);
    window.show();
    return application.exec();
}
