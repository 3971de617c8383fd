// zubrel32-station: the station window over the station's engine. The command line is ours;
// Qt sees only the program's name.
#include <QApplication>
#include <cstdio>

#include "CStationWindow.h"
#include "TerminationSignal.h"
#include "qtcommon/QtFileChooser.h"
#include "stationwindow/EngineHost.h"
#include "stationwindow/StationChoices.h"

int main(int argc, char** argv) {
    std::string message;
    int exitStatus = 0;
    const auto arguments =
        zubrel::stationwindow::ParseStationArguments(argc, argv, message, exitStatus);
    if (!arguments) {
        std::fputs(message.c_str(), exitStatus == 0 ? stdout : stderr);
        return exitStatus;
    }
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    zubrel::stationwindow::EngineHost host;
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
