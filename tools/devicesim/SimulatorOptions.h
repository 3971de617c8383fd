// What the simulated device does: addresses and ports, the password it expects, and every way
// it can be told to misbehave. Parsed from the command line; --help prints the list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devicesim {

// How the device answers the discovery probe.
enum class ProbeReply {
    Normal,   // 20 bytes: 43 21 30 39 and 16 zeros
    Swapped,  // 43 21 39 30 ...: the 16-bit value in the other byte order
    Short,    // 3 bytes: 43 21 30
    Long,     // 64 bytes beginning 43 21 30 39
    None,     // no answer at all
};

// The tool host's address as the device holds it when it never asks for it: an IPv4 address
// and its link-layer address, kept as a fixed entry in the device's neighbour table.
struct HeldNeighbour {
    std::string address;      // "198.18.0.1"
    std::string linkAddress;  // "02:00:00:00:00:01"
    std::array<std::uint8_t, 6> linkBytes{};
};

struct SimulatorOptions {
    std::string name = "devicesim";  // prefix of every log line
    std::string bindAddress = "0.0.0.0";
    std::uint16_t udpPort = 36;
    std::uint16_t tcpPort = 80;
    bool discovery = true;
    bool session = true;
    int sessions = 0;  // 0: serve until killed

    std::string password = "queuewarbling";
    std::string loginReply = "Login OK\r\n";
    bool refuseLogin = false;
    std::string closingReply = "Flash done\r\n";
    bool sendClosingReply = true;
    std::uint8_t secondByte = '\r';

    int answerAtBlock = -1;  // with answerCode instead of " "
    std::uint8_t answerCode = ' ';
    int closeAtBlock = -1;
    int resetAtBlock = -1;
    std::string resetAfter;  // a stage of the conversation: see kSessionStages
    std::string stallAfter;  // the same stages: go silent there
    int stallAtBlock = -1;
    int stallCloseAfterMs = -1;  // -1: hold the stalled connection until the tool closes it
    bool singleByteAnswers = false;
    int singleByteGapMs = 100;
    long delayMicroseconds = 0;  // before every answer, on both protocols

    ProbeReply probeReply = ProbeReply::Normal;
    int probeDelayMs = 0;    // the answer this long after the probe came
    int probeRepeatMs = -1;  // a second answer this long after the first
    int floodSeconds = 0;
    int floodIntervalMicroseconds = 1000;
    std::optional<HeldNeighbour> neverAsk;

    std::string payloadOut;
    std::string probeOut;
    std::string readyFile;
    bool verbose = false;
};

// Where --reset-after and --stall-after act, in the order the conversation reaches them.
inline constexpr const char* kSessionStages[] = {"connect", "request", "password", "command",
                                                 "login",   "length",  "answers"};

struct ParseResult {
    std::optional<SimulatorOptions> options;  // empty: print `message` and stop
    std::string message;
    int exitCode = 0;
};

ParseResult ParseSimulatorOptions(const std::vector<std::string>& arguments);

std::string HelpText();

// What to do when binding `port` failed with `error`: ports below 1024 are root's, and a user
// who starts the simulator is told the ways round (root, the capability, `portOption`); empty
// for any other failure.
std::string BindRefusedHint(int error, unsigned port, const std::string& portOption);

// C-style escapes in option texts: \r \n \t \\ \xHH.
std::optional<std::string> Unescape(const std::string& text);

}  // namespace devicesim
