// Stopwatches around the device link's two seams, for the benchmark's breakdown of where a
// transfer's time goes: a window that times every call before passing it on (or does nothing),
// and a session socket that times its sends and receives.
#pragma once

#include <chrono>
#include <string>

#include "devicelink/MainWindowOps.h"
#include "devicelink/Sockets.h"

namespace zubrel::bench {

using Clock = std::chrono::steady_clock;

class TimedWindow final : public MainWindowOps {
public:
    // `inner` null: a window that does nothing, the device link's own cost.
    explicit TimedWindow(MainWindowOps* inner) : inner_(inner) {}

    void SetFieldText(WindowField field, const std::string& text) override;
    void SetProgressRange(std::int32_t lower, std::int32_t upper) override;
    void SetProgressPos(std::int32_t position) override;
    void PumpPendingMessages() override;

    // Inside the window's own operations, all and by operation.
    Clock::duration windowTime{};
    Clock::duration fieldTextTime{};
    Clock::duration progressTime{};
    Clock::duration pumpTime{};
    Clock::time_point loginAt{};  // "Waiting for Login..." shown
    Clock::time_point succeedAt{};
    std::string lastStatus;

private:
    MainWindowOps* inner_;
};

class TimedStreamSocket final : public StreamSocket {
public:
    explicit TimedStreamSocket(StreamSocket& inner) : inner_(inner) {}

    bool Create() override { return inner_.Create(); }
    bool BindToInterface(const BroadcastInterface& through) override {
        return inner_.BindToInterface(through);
    }
    void SetSilenceLimit(std::chrono::milliseconds limit) override {
        inner_.SetSilenceLimit(limit);
    }
    bool LastFailureWasSilence() const override { return inner_.LastFailureWasSilence(); }
    bool Connect(const std::string& address, std::uint16_t port) override {
        return inner_.Connect(address, port);
    }
    int Send(const std::uint8_t* data, std::size_t size) override;
    int Receive(std::uint8_t* buffer, std::size_t limit) override;
    void Close() override { inner_.Close(); }
    bool IsOpen() const override { return inner_.IsOpen(); }

    Clock::duration sendTime{};
    Clock::duration receiveTime{};  // includes the device's answer delay and the wait hook

private:
    StreamSocket& inner_;
};

}  // namespace zubrel::bench
