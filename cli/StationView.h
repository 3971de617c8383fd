// The station under a terminal: its ports and tally on a screen of their own, redrawn by a thread
// of its own at most ten times a second and only when something changed, fitted to the terminal's
// size at each drawing; a failed port's name typed on its foot line retries it, and a port's name
// and a serial (or, with one port, a serial alone) give the port's unit its serial. Without a
// terminal, its events as JSON Lines, or a line per unit for the journal. Sessions never wait on
// any.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/StationScreen.h"
#include "cli/Terminal.h"
#include "station/RunningStation.h"

namespace zubrel::cli {

// What the view draws and what a typed line asks for: the station's engine, or a script.
struct StationViewSource {
    std::function<station::StationSnapshot()> snapshot;
    std::function<station::ActionResult(const station::StationAction& action)> act;
};

// Live: drawn on the terminal of standard output, keys read from standard input when it is a
// terminal. Json: every event as JSON Lines on standard output. Journal: a line per finished
// unit, for systemd's journal.
enum class ViewKind { Live, Json, Journal };

class StationView {
public:
    StationView(ViewKind kind, StationViewSource source);
    ~StationView();
    StationView(const StationView&) = delete;
    StationView& operator=(const StationView&) = delete;

    // The engine's sink: queues, never writes.
    void Queue(const station::Json& event);

    void Start();
    // The terminal back as it was, with the last state of each port and the tally once below
    // what was there before; or the remaining events and the tally as JSON.
    void Finish();

private:
    struct Inbox;

    void Run();
    void Answer(const std::string& keys);
    void Draw();
    void WriteEvents();

    const bool live_;
    const bool journal_;
    const StationViewSource source_;
    std::shared_ptr<Inbox> inbox_;
    std::unique_ptr<UnechoedTyping> typing_;
    std::thread thread_;
    bool started_ = false;
    bool finished_ = false;
    // Used by the drawing thread alone.
    TypedLineEditor editor_;
    std::string answer_;
    std::vector<std::string> drawn_;
    TerminalSize drawnSize_{0, 0};
};

}  // namespace zubrel::cli
