// Command-line parsing of the simulator; "--option value" and "--option=value" both work.
#include "SimulatorOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

namespace devicesim {

namespace {

std::optional<long> ParseInteger(const std::string& text, long lowest, long highest) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < lowest || value > highest) return std::nullopt;
    return value;
}

// "+", "*", "A", "space", or a code as 0xHH.
std::optional<std::uint8_t> ParseByte(const std::string& text) {
    if (text == "space") return std::uint8_t{' '};
    if (text.size() == 1) return static_cast<std::uint8_t>(text[0]);
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text.c_str() + 2, &end, 16);
        if (*end == '\0' && value <= 0xFF) return static_cast<std::uint8_t>(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case '\\':
                out += '\\';
                break;
            case 'x': {
                if (i + 2 >= text.size()) return std::nullopt;
                const std::string hex = text.substr(i + 1, 2);
                char* end = nullptr;
                const unsigned long value = std::strtoul(hex.c_str(), &end, 16);
                if (hex.size() != 2 || *end != '\0') return std::nullopt;
                out += static_cast<char>(value);
                i += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

std::string HelpText() {
    return R"(Usage: zubrel32-devicesim [OPTION]...
Simulated device for Zubrel32: answers the discovery probe on UDP and serves the flash
session on TCP, checking every byte the tool sends. Logs one line per event on stderr.
Serves sessions one after another until killed (or --sessions N).

Where it listens:
  --bind ADDR             local IPv4 address for both sockets (default 0.0.0.0; a socket
                          bound to a unicast address does not see broadcasts)
  --udp-port N            discovery port (default 36; 0: any free port)
  --tcp-port N            session port (default 80; 0: any free port)
  --no-discovery          do not answer probes (no UDP socket)
  --no-session            no session listener: connections are refused
  --sessions N            exit after N sessions (default 0: never)
  --name TEXT             name at the start of every log line (default devicesim)
  --ready-file PATH       once the sockets listen, write "udp=N tcp=N" (the bound ports)
                          to PATH
  --verbose               also log every block

Flash session (texts take \r \n \t \\ \xHH escapes):
  --password TEXT         password the device expects (default: the factory password)
  --login-reply TEXT      login reply (default "Login OK\r\n"); more than 16 bytes is
                          allowed: the tool reads the rest as block answers
  --refuse-login          close the connection instead of sending a login reply
  --payload-out PATH      write the received payload, exactly the announced length, to PATH
                          after each complete transfer (removed when a session starts)
  --second-byte C         second byte of every block answer (default 0x0D)
  --answer-at N:C         answer block N (0 = first) with code C instead of " "
                          (C: "+", "*", any character, "space" or 0xHH)
  --close-at N            close the connection once block N has arrived, unanswered
  --reset-at N            reset the connection (RST) once block N has arrived
  --reset-after STAGE     reset the connection right after a stage of the conversation:
                          connect, request, password, command (instead of the login reply),
                          login (after the login reply), length (after the length line) or
                          answers (after the last block's answer, instead of the closing reply)
  --stall-after STAGE     go silent right after a stage of the conversation (the stages of
                          --reset-after; command: never send the login reply) and read
                          nothing more; keep the connection open
  --stall-at N            stop answering at block N; keep the connection open
  --stall-close-after MS  ... and, with either stall, close it MS milliseconds later
  --single-byte-answers   send each block answer as two one-byte sends
  --single-byte-gap MS    pause between those two bytes (default 100)
  --closing-reply TEXT    reply after the last block (default "Flash done\r\n", up to 16 bytes)
  --no-closing-reply      close after the last answer without a closing reply
  --delay-ms MS           wait MS milliseconds (decimals allowed) before every answer,
                          on both protocols

Discovery:
  --probe-reply MODE      normal (20 bytes, 43 21 30 39 + zeros), swapped (39 30), short
                          (3 bytes), long (64 bytes) or none (default normal)
  --probe-repeat-ms MS    answer a second time MS milliseconds after the first
  --flood-seconds N       after answering, send the asker datagrams that do not count
                          for N seconds
  --flood-interval-us US  between flood datagrams (default 1000)
  --probe-out PATH        write each probe received, byte for byte, to PATH

  --help                  this text
)";
}

ParseResult ParseSimulatorOptions(const std::vector<std::string>& arguments) {
    SimulatorOptions options;
    auto integer = [&](long lowest, long highest, auto store) {
        return [lowest, highest, store](const std::string& value) {
            const auto parsed = ParseInteger(value, lowest, highest);
            if (!parsed) return false;
            store(*parsed);
            return true;
        };
    };
    auto text = [](std::string& target, bool escapes) {
        return [&target, escapes](const std::string& value) {
            if (!escapes) {
                target = value;
                return true;
            }
            const auto unescaped = Unescape(value);
            if (!unescaped) return false;
            target = *unescaped;
            return true;
        };
    };
    auto stage = [](std::string& target) {
        return [&target](const std::string& value) {
            for (const char* known : kSessionStages) {
                if (value == known) target = value;
            }
            return target == value;
        };
    };
    auto& o = options;
    const std::map<std::string, std::function<bool(const std::string&)>> valued = {
        {"--name", text(o.name, false)},
        {"--bind", text(o.bindAddress, false)},
        {"--udp-port", integer(0, 65535, [&o](long v) { o.udpPort = static_cast<uint16_t>(v); })},
        {"--tcp-port", integer(0, 65535, [&o](long v) { o.tcpPort = static_cast<uint16_t>(v); })},
        {"--sessions", integer(0, 1L << 30, [&o](long v) { o.sessions = static_cast<int>(v); })},
        {"--ready-file", text(o.readyFile, false)},
        {"--password", text(o.password, true)},
        {"--login-reply", text(o.loginReply, true)},
        {"--payload-out", text(o.payloadOut, false)},
        {"--probe-out", text(o.probeOut, false)},
        {"--closing-reply", text(o.closingReply, true)},
        {"--second-byte",
         [&o](const std::string& v) {
             const auto b = ParseByte(v);
             if (b) o.secondByte = *b;
             return b.has_value();
         }},
        {"--answer-at",
         [&o](const std::string& v) {
             const auto colon = v.find(':');
             if (colon == std::string::npos) return false;
             const auto block = ParseInteger(v.substr(0, colon), 0, 1L << 20);
             const auto code = ParseByte(v.substr(colon + 1));
             if (!block || !code) return false;
             o.answerAtBlock = static_cast<int>(*block);
             o.answerCode = *code;
             return true;
         }},
        {"--close-at",
         integer(0, 1L << 20, [&o](long v) { o.closeAtBlock = static_cast<int>(v); })},
        {"--reset-at",
         integer(0, 1L << 20, [&o](long v) { o.resetAtBlock = static_cast<int>(v); })},
        {"--reset-after", stage(o.resetAfter)},
        {"--stall-after", stage(o.stallAfter)},
        {"--stall-at",
         integer(0, 1L << 20, [&o](long v) { o.stallAtBlock = static_cast<int>(v); })},
        {"--stall-close-after",
         integer(0, 1L << 30, [&o](long v) { o.stallCloseAfterMs = static_cast<int>(v); })},
        {"--single-byte-gap",
         integer(0, 60000, [&o](long v) { o.singleByteGapMs = static_cast<int>(v); })},
        {"--delay-ms",
         [&o](const std::string& v) {
             char* end = nullptr;
             const double ms = std::strtod(v.c_str(), &end);
             if (v.empty() || *end != '\0' || !(ms >= 0) || ms > 600000) return false;
             o.delayMicroseconds = std::lround(ms * 1000.0);
             return true;
         }},
        {"--probe-reply",
         [&o](const std::string& v) {
             static const std::map<std::string, ProbeReply> modes = {
                 {"normal", ProbeReply::Normal},
                 {"swapped", ProbeReply::Swapped},
                 {"short", ProbeReply::Short},
                 {"long", ProbeReply::Long},
                 {"none", ProbeReply::None}};
             const auto it = modes.find(v);
             if (it == modes.end()) return false;
             o.probeReply = it->second;
             return true;
         }},
        {"--probe-repeat-ms",
         integer(0, 600000, [&o](long v) { o.probeRepeatMs = static_cast<int>(v); })},
        {"--flood-seconds",
         integer(0, 3600, [&o](long v) { o.floodSeconds = static_cast<int>(v); })},
        {"--flood-interval-us",
         integer(0, 10000000, [&o](long v) { o.floodIntervalMicroseconds = static_cast<int>(v); })},
    };
    const std::map<std::string, std::function<void()>> flags = {
        {"--no-discovery", [&o] { o.discovery = false; }},
        {"--no-session", [&o] { o.session = false; }},
        {"--refuse-login", [&o] { o.refuseLogin = true; }},
        {"--no-closing-reply", [&o] { o.sendClosingReply = false; }},
        {"--single-byte-answers", [&o] { o.singleByteAnswers = true; }},
        {"--verbose", [&o] { o.verbose = true; }},
    };

    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string option = arguments[i];
        if (option == "--help" || option == "-h") return {std::nullopt, HelpText(), 0};
        std::optional<std::string> value;
        if (const auto equals = option.find('='); equals != std::string::npos) {
            value = option.substr(equals + 1);
            option.resize(equals);
        }
        if (const auto flag = flags.find(option); flag != flags.end() && !value) {
            flag->second();
            continue;
        }
        const auto handler = valued.find(option);
        if (handler == valued.end()) {
            return {std::nullopt, "unknown option " + arguments[i] + " (see --help)\n", 2};
        }
        if (!value) {
            if (i + 1 == arguments.size()) {
                return {std::nullopt, option + " needs a value (see --help)\n", 2};
            }
            value = arguments[++i];
        }
        if (!handler->second(*value)) {
            return {std::nullopt, "bad value for " + option + ": " + *value + "\n", 2};
        }
    }
    if (options.closingReply.size() > 16) {
        return {std::nullopt, "--closing-reply holds at most 16 bytes\n", 2};
    }
    if (!options.discovery && !options.session) {
        return {std::nullopt, "--no-discovery with --no-session leaves nothing to do\n", 2};
    }
    return {options, "", 0};
}

}  // namespace devicesim
