// A real StationEngine on a scripted bench: ports with units plugged behind them, each unit
// answering the probe from its address with its link-layer address in the neighbour table, and
// a session that passes, fails or hangs. Nothing goes on a network, and a probe cycle takes
// milliseconds, so a station rule is a plain test that fails in seconds.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/ImageState.h"
#include "station/StationEngine.h"
#include "station/StationSetup.h"
#include "support/ScriptedSockets.h"
#include "support/TempDir.h"

namespace zubrel::testing {

using namespace std::chrono_literals;
using station::Json;
using station::PortPhase;

// Polls `done` until it holds or `limit` has passed; whether it held.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    const auto giveUpAt = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= giveUpAt) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// How a unit's session goes.
enum class SessionGoes { Passes, Fails, Hangs, RefusesLogin };

struct BenchUnit {
    std::string mac;
    SessionGoes session = SessionGoes::Passes;
    std::string address = "198.18.0.11";  // new units all leave the factory at one address
};

// The ports and what is plugged behind them, changed by the test while the engine runs. The
// engine's probe and session sockets are made here and see the bench as it is when they are
// used.
class ScriptedBench {
public:
    explicit ScriptedBench(const std::vector<std::string>& ports) {
        unsigned index = 2;
        for (const std::string& name : ports) {
            ports_.push_back({name, index, "198.18.0." + std::to_string(index - 1)});
            ++index;
        }
    }

    void Plug(const std::string& port, BenchUnit unit) {
        std::lock_guard<std::mutex> lock(mutex_);
        plugged_[port] = std::move(unit);
    }
    // A port the system gains (an adapter plugged in), numbered after the others.
    void AddPort(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        const unsigned index = static_cast<unsigned>(ports_.size()) + 2;
        ports_.push_back({name, index, "198.18.0." + std::to_string(index - 1)});
    }
    void Unplug(const std::string& port) {
        std::lock_guard<std::mutex> lock(mutex_);
        plugged_.erase(port);
    }
    // Swaps what is behind `port` at once: the unit there leaves and `unit` is plugged.
    void Swap(const std::string& port, BenchUnit unit) { Plug(port, std::move(unit)); }
    void SetLink(const std::string& port, bool up) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (BroadcastInterface& candidate : ports_) {
            if (candidate.name == port) candidate.linkUp = up;
        }
    }
    // The port's adapter comes back under its name with a new index and address.
    void Renumber(const std::string& port, unsigned index, const std::string& address) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (BroadcastInterface& candidate : ports_) {
            if (candidate.name == port) candidate = {port, index, address, true};
        }
    }
    // The interface the last session through `port` was bound to.
    BroadcastInterface BoundTo(const std::string& port) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto bound = bound_.find(port);
        return bound == bound_.end() ? BroadcastInterface{} : bound->second;
    }

    std::vector<BroadcastInterface> Ports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ports_;
    }
    // Probe sockets made so far: one per probe cycle (and one for the setup's port list).
    int Probes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return probes_;
    }
    // Every session that reached a unit, as "port mac", in the order they logged in.
    std::vector<std::string> Sessions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sessions_;
    }
    // Waits until `cycles` whole probe cycles have run on the bench as it is now.
    bool WaitProbes(int cycles) {
        const int from = Probes();
        return WaitFor([&] { return Probes() > from + cycles; });
    }

    station::StationEngine::MakeDatagramSocket ProbeSockets() {
        return [this]() -> std::unique_ptr<DatagramSocket> {
            auto socket = std::make_unique<ScriptedDatagramSocket>();
            std::lock_guard<std::mutex> lock(mutex_);
            ++probes_;
            socket->SetInterfaces(ports_);
            for (const auto& [port, unit] : plugged_)
                socket->PlugUnit(port, unit.address, unit.mac);
            return socket;
        };
    }
    station::StationEngine::MakeStreamSocket SessionSockets() {
        return [this](const std::function<bool()>& aborted) -> std::unique_ptr<StreamSocket> {
            return std::make_unique<Session>(*this, aborted);
        };
    }
    station::StationSystem System() { return {ProbeSockets(), SessionSockets()}; }

    // The payload the engine sends, in blocks: a passing device accepts that many.
    int blocks = 4;

private:
    // A session socket that finds its unit when it connects: the one plugged behind the port
    // it was bound to, at the address it connects to; it then talks as that unit's script says.
    class Session final : public StreamSocket {
    public:
        Session(ScriptedBench& bench, std::function<bool()> aborted)
            : bench_(bench), aborted_(std::move(aborted)) {}

        bool Create() override { return device_.Create(); }
        bool BindToInterface(const BroadcastInterface& through) override {
            port_ = through.name;
            {
                std::lock_guard<std::mutex> lock(bench_.mutex_);
                bench_.bound_[through.name] = through;
            }
            return device_.BindToInterface(through);
        }
        void SetSilenceLimit(std::chrono::milliseconds limit) override {
            device_.SetSilenceLimit(limit);
        }
        bool LastFailureWasSilence() const override { return device_.LastFailureWasSilence(); }
        bool Connect(const std::string& address, std::uint16_t port) override {
            {
                std::lock_guard<std::mutex> lock(bench_.mutex_);
                const auto unit = bench_.plugged_.find(port_);
                if (unit == bench_.plugged_.end() || unit->second.address != address) return false;
                reached_ = unit->second.mac;
                switch (unit->second.session) {
                    case SessionGoes::Passes:
                        device_.QueuePassingDevice(bench_.blocks);
                        break;
                    case SessionGoes::Fails:
                        device_.QueueRejectingDevice(0x2B);  // wrong product
                        break;
                    case SessionGoes::Hangs:
                        device_.QueueText("OK");
                        device_.QueueHang(aborted_);
                        break;
                    case SessionGoes::RefusesLogin:  // a wrong password: closed, no reply
                        device_.QueueClose();
                        break;
                }
            }
            return device_.Connect(address, port);
        }
        // A session counts from its first byte: a connection closed before it reached no unit.
        int Send(const std::uint8_t* data, std::size_t size) override {
            if (!sent_) {
                sent_ = true;
                std::lock_guard<std::mutex> lock(bench_.mutex_);
                bench_.sessions_.push_back(port_ + " " + reached_);
            }
            return device_.Send(data, size);
        }
        int Receive(std::uint8_t* buffer, std::size_t limit) override {
            return device_.Receive(buffer, limit);
        }
        void Close() override { device_.Close(); }
        bool IsOpen() const override { return device_.IsOpen(); }
        std::string PeerLinkAddress() override { return reached_; }

    private:
        ScriptedBench& bench_;
        std::function<bool()> aborted_;
        std::string port_;
        std::string reached_;
        bool sent_ = false;
        ScriptedStreamSocket device_;
    };

    std::vector<BroadcastInterface> ports_;
    mutable std::mutex mutex_;
    std::map<std::string, BenchUnit> plugged_;
    std::map<std::string, BroadcastInterface> bound_;
    std::vector<std::string> sessions_;
    int probes_ = 0;
};

// The device link's pauses cut to what a scripted bench needs.
inline DeviceLinkSettings QuickLink() {
    DeviceLinkSettings settings;
    settings.loginPause = 1ms;
    settings.discoverySilence = 5ms;
    settings.sessionSilenceLimit = 5s;
    return settings;
}
constexpr std::chrono::milliseconds kQuickProbes{10};

// The engine's events, kept for the test to read.
class EventLog {
public:
    station::StationEngine::EventSink Sink() {
        return [this](const Json& event) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
        };
    }
    std::vector<Json> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Json> events_;
};

// Runs an engine's Run() in a thread of its own; aborts and joins it when it goes.
class EngineRun {
public:
    explicit EngineRun(station::StationEngine& engine)
        : engine_(engine), thread_([this] {
              engine_.Run();
              std::lock_guard<std::mutex> lock(mutex_);
              ended_ = true;
          }) {}
    ~EngineRun() {
        engine_.Abort();
        thread_.join();
    }
    EngineRun(const EngineRun&) = delete;
    EngineRun& operator=(const EngineRun&) = delete;

    bool Ended() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }

private:
    station::StationEngine& engine_;
    mutable std::mutex mutex_;
    bool ended_ = false;
    std::thread thread_;
};

inline std::string PhaseOf(const station::StationEngine& engine, const std::string& port) {
    for (const station::PortSnapshot& view : engine.Snapshot().ports) {
        if (view.port == port) return station::PhaseName(view.phase);
    }
    return "no such port";
}

inline bool WaitPhase(const station::StationEngine& engine, const std::string& port,
                      PortPhase phase) {
    return WaitFor([&] { return PhaseOf(engine, port) == station::PhaseName(phase); });
}

// A station engine made directly on a bench of `ports`, with a small image and quick pauses.
class EngineHarness {
public:
    explicit EngineHarness(const std::vector<std::string>& ports) : bench(ports) {
        const std::vector<std::uint8_t> bytes = MakeImage(16 + 256 * bench.blocks, 5);
        image_.Replace(bytes.data(), static_cast<std::int32_t>(bytes.size()));
        config.ports = bench.Ports();
        config.image = &image_;
        config.imageName = "UNIT.BIN";
        config.sha256 = std::string(64, 'a');
        config.settings = QuickLink();
        config.probeEvery = kQuickProbes;
    }

    // Makes the engine of `config` on the bench, writing to `record` if given, and runs it.
    station::StationEngine& Start(station::UnitRecord* record = nullptr) {
        engine_ = std::make_unique<station::StationEngine>(
            config, bench.ProbeSockets(), bench.SessionSockets(), record, events.Sink());
        run_ = std::make_unique<EngineRun>(*engine_);
        return *engine_;
    }
    station::StationEngine& Engine() { return *engine_; }
    bool Ended() const { return run_->Ended(); }
    std::string Phase(const std::string& port) const { return PhaseOf(*engine_, port); }
    bool WaitPhase(const std::string& port, PortPhase phase) const {
        return testing::WaitPhase(*engine_, port, phase);
    }

    ScriptedBench bench;
    station::StationConfig config;
    EventLog events;

private:
    image::ImageState image_;
    std::unique_ptr<station::StationEngine> engine_;
    std::unique_ptr<EngineRun> run_;  // declared last: stopped before the engine goes
};

}  // namespace zubrel::testing
