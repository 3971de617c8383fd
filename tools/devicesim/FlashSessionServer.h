// The device's side of the flash session on TCP: checks the request, password and command
// lines byte for byte, answers the login, takes the announced payload block by block, answers
// each block and sends the closing reply, misbehaving where the options say so.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "EventLog.h"
#include "SimulatorOptions.h"
#include "StreamReader.h"
#include "UniqueFd.h"

namespace devicesim {

class FlashSessionServer {
public:
    FlashSessionServer(const SimulatorOptions& options, EventLog& log)
        : options_(options), log_(log) {}

    // Binds and listens; false (logged) when it cannot.
    bool Open();
    // The bound port (the stack's choice when --tcp-port 0).
    std::uint16_t Port() const { return port_; }
    // Serves one connection after another until `stop` is set or the session count is reached.
    void Run(const std::atomic<bool>& stop);

private:
    enum class Outcome { Complete, Failed };
    Outcome Serve(int connection, int number, const std::atomic<bool>& stop);
    bool SendAnswer(int connection, const std::string& bytes, const char* what, int number);
    // Goes silent after `where`: holds the connection until the tool closes it, or closes it
    // after --stall-close-after.
    void Stall(StreamReader& reader, int number, const std::string& where);

    const SimulatorOptions& options_;
    EventLog& log_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
};

}  // namespace devicesim
