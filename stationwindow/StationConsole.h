// What the station window does, apart from drawing: the image and the ports chosen (from the
// command line or from last time), the rules for Start, the station while it runs, and how the
// window ends: never while a unit is being flashed. The Qt window holds one and calls it from
// its buttons and its timer; tests drive it through a scripted StationHost.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "stationwindow/StationArguments.h"
#include "stationwindow/StationHost.h"

namespace zubrel::stationwindow {

// Names in the order people count them: "eth2" before "eth10".
bool NaturallyBefore(const std::string& one, const std::string& other);

class StationConsole {
public:
    // `choicesPath`: where the image and the ports are remembered; empty, nowhere.
    StationConsole(StationHost& host, std::string choicesPath);

    // The command line's image, ports and record; what was remembered for what it leaves out.
    // True when the station is to start at once (--start).
    bool Begin(const StationArguments& arguments);

    // Choosing.
    const ImageChoice& Image() const { return image_; }
    void ChooseImage(const std::string& path);
    // The host's ports, and any ticked one it does not have, so that the operator sees it.
    std::vector<std::string> Ports() const;
    // True when the host's ports changed since the last look.
    bool RefreshPorts();
    // Ticked ports the host does not have now (an adapter unplugged): Start waits for them.
    std::vector<std::string> MissingPorts() const;
    // How the choosing lists a port: "eth3", or "eth3 (not here now)".
    std::string PortLabel(const std::string& port) const;
    bool Ticked(const std::string& port) const;
    void SetTicked(const std::string& port, bool ticked);
    const std::vector<std::string>& TickedPorts() const { return ticked_; }
    // Why Start cannot go yet; empty when it can.
    std::string StartProblem() const;

    // Starts the station on the choices and remembers them, but for the ports of --start with
    // --interface, which are a shortcut's and leave the ports ticked in the window as they
    // were; false, with the reason in Problem(), when it cannot start.
    bool Start();
    // Why the last start failed, or how the last run ended.
    const std::string& Problem() const { return problem_; }

    // While the station runs (or stops): nothing otherwise.
    StationRun* Run() const { return run_.get(); }
    // The Stop button: no new unit starts; when the running ones have finished, back to the
    // choosing.
    void Stop();
    // Closing, Quit, SIGTERM: true when the window may close now; else no new unit starts, and
    // Poll says Close once the running units have finished.
    bool RequestClose();
    bool Closing() const { return closing_; }

    // A scanner is a keyboard: each scan is a line entered. "PORT:NAME" (a fixture's port
    // label) names the port the next serial goes to; any other line is a serial, for the port
    // named last, else the selected tile's, else the one port. What became of it, to show;
    // empty for an empty line.
    std::string Scanned(const std::string& line);
    // Whether this station takes serials at all: the window offers its scan line only then.
    bool TakesSerials() const { return serial_ != station::SerialRule::Off; }
    // The tile clicked: the port a serial goes to when no label was scanned.
    void SelectPort(const std::string& port) { selected_ = port; }
    const std::string& SelectedPort() const { return selected_; }

    enum class Tick { Running, Idle, Ended, Close };
    // The window's timer: Ended once a stopped station's last session is over (back to the
    // choosing), Close when the window is to close now.
    Tick Poll();

private:
    StationHost& host_;
    std::string choicesPath_;
    ImageChoice image_;
    std::vector<std::string> hostPorts_;
    std::vector<std::string> ticked_;  // in the order they were ticked
    bool shortcutPorts_ = false;       // the next start is --start's, on the ports it named
    std::string recordPath_;
    std::string problem_;
    std::unique_ptr<StationRun> run_;
    bool closing_ = false;
    station::SerialRule serial_ = station::SerialRule::Off;
    std::string serialPattern_;
    std::string labelled_;  // the port whose label was scanned last
    std::string selected_;
};

}  // namespace zubrel::stationwindow
