// A station host whose ports, images and runs the test writes: the run's snapshot is whatever the
// test sets, and it records every action (Stop, Retry, a serial).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/LoadTexts.h"
#include "stationwindow/StationHost.h"

namespace zubrel::testing {

// What a scripted run shows and what was asked of it; shared with the test.
struct ScriptedRunState {
    station::StationSnapshot snapshot;
    bool stopped = false;
    bool ended = false;  // set by the test: every session has ended
    bool alive = false;  // the window holds the run
    std::vector<std::string> retried;
    std::vector<station::StationAction> actions;  // every one asked, in order
    std::string recordPath = "/var/tmp/station.jsonl";
    std::vector<std::string> notes;       // what the start found to say
    stationwindow::StationChoice choice;  // what it was started with
};

class ScriptedRun final : public stationwindow::StationRun {
public:
    explicit ScriptedRun(std::shared_ptr<ScriptedRunState> state) : state_(std::move(state)) {
        state_->alive = true;
    }
    ~ScriptedRun() override { state_->alive = false; }
    station::StationSnapshot Snapshot() const override { return state_->snapshot; }
    station::ActionResult Act(const station::StationAction& action) override {
        using Kind = station::StationAction::Kind;
        state_->actions.push_back(action);
        if (action.kind == Kind::Stop) {
            state_->stopped = true;
            state_->snapshot.stopping = true;
        }
        if (action.kind == Kind::Retry) state_->retried.push_back(action.port);
        if (action.kind == Kind::Serial) {
            for (station::PortSnapshot& port : state_->snapshot.ports) {
                if (port.port == action.port) port.serial = action.serial;
            }
        }
        return {true, {}};
    }
    bool Ended() const override { return state_->stopped && state_->ended; }
    const std::string& RecordPath() const override { return state_->recordPath; }
    bool RecordFailed() const override { return false; }
    std::vector<std::string> Notes() const override { return state_->notes; }

private:
    std::shared_ptr<ScriptedRunState> state_;
};

class ScriptedHost final : public stationwindow::StationHost {
public:
    std::vector<std::string> ports{"eth0", "eth1", "eth2", "eth3"};
    std::map<std::string, stationwindow::ImageChoice> images;  // by path; others cannot be read
    std::string refusal;                                       // Start fails with this when set
    std::shared_ptr<ScriptedRunState> run = std::make_shared<ScriptedRunState>();
    int starts = 0;

    // A good image at `path`.
    void AddImage(const std::string& path, const std::string& name) {
        images[path] = {path, name, std::string(64, 'a'), "SNMP Version : 2008-02-20", ""};
    }

    std::vector<std::string> Ports() override { return ports; }
    stationwindow::ImageChoice Inspect(const std::string& path) override {
        const auto found = images.find(path);
        if (found != images.end()) return found->second;
        return {path, path, "", "", image::texts::kFileOpenError};
    }
    std::unique_ptr<stationwindow::StationRun> Start(const stationwindow::StationChoice& choice,
                                                     std::string& why) override {
        ++starts;
        if (!refusal.empty()) {
            why = refusal;
            return nullptr;
        }
        run->choice = choice;
        run->snapshot.ports.clear();
        for (const std::string& port : choice.ports) {
            station::PortSnapshot view;
            view.port = port;
            run->snapshot.ports.push_back(view);
        }
        return std::make_unique<ScriptedRun>(run);
    }
};

}  // namespace zubrel::testing
