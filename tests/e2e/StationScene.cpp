// The station window on a station of four namespace ports, each in another state: a unit passed
// behind eth0, one flashing slowly behind eth1, one that refuses a block behind eth2, and eth3
// waiting. For the README's screenshot (scripts/screenshot.sh --station); needs root.
//   zubrel32-station-scene READY-FILE
// writes READY-FILE once the four states show, and runs until SIGTERM, which ends it at once
// and removes the LAN.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <memory>

#include "CStationWindow.h"
#include "NamespaceLan.h"
#include "NetnsScope.h"
#include "PortTile.h"
#include "SimulatedDevice.h"
#include "TerminationSignal.h"
#include "gui/ScriptedChooser.h"
#include "stationwindow/EngineHost.h"
#include "support/TempDir.h"

using namespace zubrel;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zubrel32-station-scene READY-FILE\n");
        return 64;
    }
    const std::string ready = argv[1];
    if (const std::string why = e2e::NamespaceLan::WhyUnavailable(); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    testing::TempDir folder;
    constexpr char kPrefix[] = "zubrel-scene";
    e2e::StartFromFactorySettings(kPrefix, folder.File("config"));
    e2e::LanLayout layout{0};
    layout.ports = e2e::ToolPorts::PortPerLan;
    layout.lans = 4;
    e2e::NamespaceLan lan(kPrefix, layout);
    if (!lan.Ok()) {
        std::fprintf(stderr, "%s\n", lan.Error().c_str());
        return 1;
    }
    const std::string imagePath =
        folder.Write("line-2026-12.BIN", testing::MakeImage(1040 + 255 * 256, 9));
    const std::vector<std::vector<std::string>> behind = {
        {}, {"--delay-ms", "120"}, {"--answer-at", "3:+"}};
    std::vector<std::unique_ptr<e2e::SimulatedDevice>> units;
    for (int port = 1; port <= static_cast<int>(behind.size()); ++port) {
        const int unit = lan.AddDevice(port, e2e::NamespaceLan::DeviceAddress(1));
        units.push_back(std::make_unique<e2e::SimulatedDevice>(ZUBREL32_DEVICESIM, folder.File(""),
                                                               "unit" + std::to_string(unit)));
        units.back()->Start(lan.DeviceNamespace(unit), behind[port - 1]);
    }

    stationwindow::EngineHost host;
    stationwindow::StationConsole console(host, "");
    testing::ScriptedChooser chooser;
    CStationWindow window(console, chooser);
    {
        e2e::NetnsScope tool(lan.ToolNamespace());
        window.Begin(console.Begin({imagePath,
                                    {"eth0", "eth1", "eth2", "eth3"},
                                    folder.File("station-2026-12-15.jsonl"),
                                    true,
                                    "off",
                                    ""}));
    }
    window.show();

    const auto state = [&](const char* port) {
        return window.findChild<PortTile*>(QStringLiteral("tile_") + port)
            ->findChild<QLabel*>("state")
            ->text();
    };
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (state("eth0") == "PASSED" && state("eth1") == "FLASHING" && state("eth2") == "FAILED") {
            poll.stop();
            std::ofstream(ready) << "ready\n";
        }
    });
    poll.start(100);
    // Ends at once: the slow unit is cut, and the LAN goes with this program.
    TerminationSignal terminate;
    QObject::connect(&terminate, &TerminationSignal::Received, &application, &QApplication::quit);
    return application.exec();
}
