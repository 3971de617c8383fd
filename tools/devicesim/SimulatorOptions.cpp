// Command-line parsing of the simulator with CLI11: the options, their groups and --help are
// declared in one place. "--option value" and "--option=value" both work.
#include "SimulatorOptions.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>
#include <utility>

namespace devicesim {

namespace {

// Readers turn an option's text into its value, or refuse it with nothing.

// Decimal only: CLI11's own conversion would also take 010 as 8 and 0x10 as 16.
template <typename T>
auto Integer(long lowest, long highest) {
    // Returns a reader that carries its own copy of the limits, both of them inclusive. The caller
    // picks limits that fit T, since the cast below does no checking of its own.
    return [lowest, highest](const std::string& text) -> std::optional<T> {
        // strtol turns an empty text into 0 with nothing left over, so without this test
        // "--udp-port=" would pass as port 0.
        if (text.empty()) return std::nullopt;
        // strtol reports a number too large for long through errno and does not clear an older
        // error, so errno has to be zero beforehand.
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(text.c_str(), &end, 10);
        // The end pointer must have reached the end of the text: "80x" stops at the x and is
        // refused, as is 0x10, while 010 reads as ten.
        if (errno != 0 || *end != '\0' || value < lowest || value > highest) return std::nullopt;
        return static_cast<T>(value);
    };
}

// Accepts every text, the empty one included. It exists so that plain text options can go through
// AddValue like the others.
std::optional<std::string> Verbatim(const std::string& text) { return text; }

// "+", "*", "A", "space", or a code as 0xHH.
std::optional<std::uint8_t> Byte(const std::string& text) {
    if (text == "space") return std::uint8_t{' '};
    // A single character stands for its own code, digits too: "5" is 0x35, not 5. A code given by
    // number needs the 0x form.
    if (text.size() == 1) return static_cast<std::uint8_t>(text[0]);
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(text.c_str() + 2, &end, 16);
        // Refuses leftovers and values above one byte: 0x2A gives 42, while 0x2G and 0x100 fall
        // through to the refusal.
        if (*end == '\0' && value <= 0xFF) return static_cast<std::uint8_t>(value);
    }
    return std::nullopt;
}

// N:C, a block and the code that answers it.
std::optional<std::pair<int, std::uint8_t>> BlockAndCode(const std::string& text) {
    // Splits at the first colon, so a colon can itself be the code: "3::" is block 3 answered with
    // ':'.
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto block = Integer<int>(0, 1L << 20)(text.substr(0, colon));
    const auto code = Byte(text.substr(colon + 1));
    // Both halves must be good, or the whole value is refused and neither is stored.
    if (!block || !code) return std::nullopt;
    return std::make_pair(*block, *code);
}

// A stage of kSessionStages. An empty one is taken while `current` holds none, and leaves none.
auto Stage(const std::string& current) {
    // Holds a reference to the field, not a copy, so the empty-text rule sees what earlier options
    // on the line have stored. The field must outlive the reader.
    return [&current](const std::string& text) -> std::optional<std::string> {
        if (text.empty() && current.empty()) return text;
        for (const char* known : kSessionStages) {
            if (text == known) return text;
        }
        return std::nullopt;
    };
}

// Milliseconds with decimals, kept in microseconds.
std::optional<long> Microseconds(const std::string& text) {
    char* end = nullptr;
    const double ms = std::strtod(text.c_str(), &end);
    // Written as !(ms >= 0) so that NaN is refused along with negative numbers, since each
    // comparison with NaN is false. The upper limit is ten minutes.
    if (text.empty() || *end != '\0' || !(ms >= 0) || ms > 600000) return std::nullopt;
    // Rounds to the nearest microsecond: "1.5" becomes 1500 and "0.0004" becomes 0.
    return std::lround(ms * 1000.0);
}

// ADDR=MAC: a dotted IPv4 address and six hexadecimal octets apart by colons.
std::optional<HeldNeighbour> AddressAndLinkAddress(const std::string& text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) return std::nullopt;
    HeldNeighbour held{text.substr(0, equals), text.substr(equals + 1), {}};
    in_addr parsed{};
    if (::inet_pton(AF_INET, held.address.c_str(), &parsed) != 1) return std::nullopt;
    if (held.linkAddress.size() != 17) return std::nullopt;
    for (std::size_t octet = 0; octet < held.linkBytes.size(); ++octet) {
        const std::string digits = held.linkAddress.substr(octet * 3, 2);
        if (octet < 5 && held.linkAddress[octet * 3 + 2] != ':') return std::nullopt;
        if (!std::all_of(digits.begin(), digits.end(),
                         [](unsigned char c) { return std::isxdigit(c) != 0; })) {
            return std::nullopt;
        }
        held.linkBytes[octet] =
            static_cast<std::uint8_t>(std::strtoul(digits.c_str(), nullptr, 16));
    }
    return held;
}

std::optional<ProbeReply> ProbeReplyMode(const std::string& text) {
    // The names must match exactly, case included, so "Normal" is refused.
    static const std::map<std::string, ProbeReply> modes = {{"normal", ProbeReply::Normal},
                                                            {"swapped", ProbeReply::Swapped},
                                                            {"short", ProbeReply::Short},
                                                            {"long", ProbeReply::Long},
                                                            {"none", ProbeReply::None}};
    const auto it = modes.find(text);
    if (it == modes.end()) return std::nullopt;
    return it->second;
}

// Makes the storing half of an AddValue call. It keeps a reference to the field, so the options
// object has to live as long as the app that may call it.
template <typename T>
auto Into(T& field) {
    return [&field](const T& value) { field = value; };
}

// Every option takes effect where it stands on the line, as it always has: the first bad value
// is the one reported, a --help after it is not reached, and a repeated option replaces the
// value before it.
template <typename Read, typename Store>
void AddValue(CLI::App& app, const std::string& group, const std::string& name,
              const std::string& valueName, const std::string& help, Read read, Store store) {
    // CLI11 is asked for plain text so that read alone decides what is valid. A refusal becomes a
    // ValidationError, which ParseSimulatorOptions turns into the message and exit code 2. The
    // lambda owns its name, reader and store because CLI11 calls it long after AddValue has
    // returned.
    app.add_option_function<std::string>(
           name,
           [name, read = std::move(read), store = std::move(store)](const std::string& text) {
               const auto value = read(text);
               if (!value) throw CLI::ValidationError("bad value for " + name + ": " + text);
               store(*value);
           },
           help)
        ->type_name(valueName)
        ->group(group)
        ->trigger_on_parse();
}

// The counterpart of AddValue for options without a value: set runs as soon as the flag is met on
// the line.
void AddFlag(CLI::App& app, const std::string& group, const std::string& name,
             const std::string& help, std::function<void()> set) {
    app.add_flag_callback(name, std::move(set), help)->group(group)->trigger_on_parse();
}

constexpr char kListening[] = "Where it listens";
constexpr char kSession[] = "Flash session (texts take \\r \\n \\t \\\\ \\xHH escapes)";
constexpr char kDiscovery[] = "Discovery";

void DeclareOptions(CLI::App& app, SimulatorOptions& o) {
    app.get_formatter()->column_width(26);
    app.option_defaults()->disable_flag_override();
    app.set_help_flag();  // replaced below by one that acts where it stands on the line

    AddValue(app, kListening, "--bind", "ADDR",
             "local IPv4 address for both sockets (default 0.0.0.0; a socket\n"
             "bound to a unicast address does not see broadcasts)",
             Verbatim, Into(o.bindAddress));
    AddValue(app, kListening, "--udp-port", "N", "discovery port (default 36; 0: any free port)",
             Integer<std::uint16_t>(0, 65535), Into(o.udpPort));
    AddValue(app, kListening, "--tcp-port", "N", "session port (default 80; 0: any free port)",
             Integer<std::uint16_t>(0, 65535), Into(o.tcpPort));
    AddFlag(app, kListening, "--no-discovery", "do not answer probes (no UDP socket)",
            [&o] { o.discovery = false; });
    AddFlag(app, kListening, "--no-session", "no session listener: connections are refused",
            [&o] { o.session = false; });
    AddValue(app, kListening, "--sessions", "N", "exit after N sessions (default 0: never)",
             Integer<int>(0, 1L << 30), Into(o.sessions));
    AddValue(app, kListening, "--name", "TEXT",
             "name at the start of every log line (default devicesim)", Verbatim, Into(o.name));
    AddValue(app, kListening, "--ready-file", "PATH",
             "once the sockets listen, write \"udp=N tcp=N\" (the bound ports)\nto PATH", Verbatim,
             Into(o.readyFile));
    AddFlag(app, kListening, "--verbose", "also log every block", [&o] { o.verbose = true; });

    AddValue(app, kSession, "--password", "TEXT",
             "password the device expects (default: the factory password)", Unescape,
             Into(o.password));
    AddValue(app, kSession, "--login-reply", "TEXT",
             "login reply (default \"Login OK\\r\\n\"); more than 16 bytes is\n"
             "allowed: the tool reads the rest as block answers",
             Unescape, Into(o.loginReply));
    AddFlag(app, kSession, "--refuse-login",
            "close the connection instead of sending a login reply",
            [&o] { o.refuseLogin = true; });
    AddValue(app, kSession, "--payload-out", "PATH",
             "write the received payload, exactly the announced length, to PATH\n"
             "after each complete transfer (removed when a session starts)",
             Verbatim, Into(o.payloadOut));
    AddValue(app, kSession, "--second-byte", "C",
             "second byte of every block answer (default 0x0D)", Byte, Into(o.secondByte));
    AddValue(app, kSession, "--answer-at", "N:C",
             "answer block N (0 = first) with code C instead of \" \"\n"
             "(C: \"+\", \"*\", any character, \"space\" or 0xHH)",
             BlockAndCode, [&o](const std::pair<int, std::uint8_t>& answer) {
                 o.answerAtBlock = answer.first;
                 o.answerCode = answer.second;
             });
    AddValue(app, kSession, "--close-at", "N",
             "close the connection once block N has arrived, unanswered", Integer<int>(0, 1L << 20),
             Into(o.closeAtBlock));
    AddValue(app, kSession, "--reset-at", "N",
             "reset the connection (RST) once block N has arrived", Integer<int>(0, 1L << 20),
             Into(o.resetAtBlock));
    AddValue(app, kSession, "--reset-after", "STAGE",
             "reset the connection right after a stage of the conversation:\n"
             "connect, request, password, command (instead of the login reply),\n"
             "login (after the login reply), length (after the length line) or\n"
             "answers (after the last block's answer, instead of the closing reply)",
             Stage(o.resetAfter), Into(o.resetAfter));
    AddValue(app, kSession, "--stall-after", "STAGE",
             "go silent right after a stage of the conversation (the stages of\n"
             "--reset-after; command: never send the login reply) and read\n"
             "nothing more; keep the connection open",
             Stage(o.stallAfter), Into(o.stallAfter));
    AddValue(app, kSession, "--stall-at", "N",
             "stop answering at block N; keep the connection open", Integer<int>(0, 1L << 20),
             Into(o.stallAtBlock));
    AddValue(app, kSession, "--stall-close-after", "MS",
             "... and, with either stall, close it MS milliseconds later",
             Integer<int>(0, 1L << 30), Into(o.stallCloseAfterMs));
    AddFlag(app, kSession, "--single-byte-answers", "send each block answer as two one-byte sends",
            [&o] { o.singleByteAnswers = true; });
    AddValue(app, kSession, "--single-byte-gap", "MS",
             "pause between those two bytes (default 100)", Integer<int>(0, 60000),
             Into(o.singleByteGapMs));
    AddValue(app, kSession, "--closing-reply", "TEXT",
             "reply after the last block (default \"Flash done\\r\\n\", up to 16 bytes)", Unescape,
             Into(o.closingReply));
    AddFlag(app, kSession, "--no-closing-reply",
            "close after the last answer without a closing reply",
            [&o] { o.sendClosingReply = false; });
    AddValue(app, kSession, "--delay-ms", "MS",
             "wait MS milliseconds (decimals allowed) before every answer,\non both protocols",
             Microseconds, Into(o.delayMicroseconds));

    AddValue(app, kDiscovery, "--probe-reply", "MODE",
             "normal (20 bytes, 43 21 30 39 + zeros), swapped (39 30), short\n"
             "(3 bytes), long (64 bytes) or none (default normal)",
             ProbeReplyMode, Into(o.probeReply));
    AddValue(app, kDiscovery, "--probe-delay-ms", "MS",
             "answer the probe MS milliseconds after it came (the session\nkeeps its pace)",
             Integer<int>(0, 600000), Into(o.probeDelayMs));
    AddValue(app, kDiscovery, "--probe-repeat-ms", "MS",
             "answer a second time MS milliseconds after the first", Integer<int>(0, 600000),
             Into(o.probeRepeatMs));
    AddValue(app, kDiscovery, "--flood-seconds", "N",
             "after answering, send the asker datagrams that do not count\nfor N seconds",
             Integer<int>(0, 3600), Into(o.floodSeconds));
    AddValue(app, kDiscovery, "--flood-interval-us", "US", "between flood datagrams (default 1000)",
             Integer<int>(0, 10000000), Into(o.floodIntervalMicroseconds));
    AddValue(app, kDiscovery, "--probe-out", "PATH",
             "write each probe received, byte for byte, to PATH", Verbatim, Into(o.probeOut));
    AddValue(app, kDiscovery, "--never-ask", "ADDR=MAC",
             "never ask for the tool host's link-layer address: hold MAC for\n"
             "ADDR as a fixed entry on every interface while running (root)",
             AddressAndLinkAddress, Into(o.neverAsk));

    // An unknown argument before --help is reported instead, as the options before it are.
    AddFlag(app, "Help", "-h,--help", "this text", [&app] {
        if (app.remaining_size() > 0) throw CLI::ExtrasError(app.remaining());
        throw CLI::CallForHelp();
    });
    AddFlag(app, "Help", "--version", "the version, as the other programs of Zubrel32 say it",
            [&app] {
                if (app.remaining_size() > 0) throw CLI::ExtrasError(app.remaining());
                throw CLI::CallForVersion();
            });
}

// CLI11 2.1 reads "--option=" as "--option" followed by the next argument as its value; here
// it has always meant an empty value ("--password=" is an empty password). Hand CLI11 that
// empty value as an argument of its own.
std::vector<std::string> WithEmptyValuesApart(const CLI::App& app,
                                              std::vector<std::string> arguments) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string& argument = arguments[i];
        // The first '=' must also be the last character, and what stands before it must be a known
        // option. "--name=a=" is left alone, and so is an unknown "--foo=".
        if (!argument.empty() && argument.find('=') == argument.size() - 1 &&
            app.get_option_no_throw(argument.substr(0, argument.size() - 1)) != nullptr) {
            // The name is shortened before the insert, because inserting may move the strings and
            // leave the reference invalid.
            argument.pop_back();
            // Turns "--password=" into "--password" and an empty text. The index moves onto the
            // inserted text here and past it with the loop, so the empty value is not examined as
            // an option.
            arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(++i), std::string());
            continue;
        }
        const CLI::Option* option = app.get_option_no_throw(argument);
        // Flags expect no value and are not followed by a skip. For the others, in "--password
        // --name=" the second argument is the password and must not be split.
        if (option != nullptr && option->get_items_expected_min() > 0) {
            ++i;  // its value, taken as it is even when it looks like an option
        }
    }
    return arguments;
}

CLI::App MakeApp() {
    // Built directly in the caller's variable, which matters because DeclareOptions hands out a
    // reference to the app.
    return CLI::App{
        "Simulated device for Zubrel32: answers the discovery probe on UDP and serves the flash\n"
        "session on TCP, checking every byte the tool sends. Logs one line per event on stderr.\n"
        "Serves sessions one after another until killed (or --sessions N).\n",
        "zubrel32-devicesim"};
}

// The generated help, with one blank line between groups where CLI11 2.1 puts two.
std::string Help(const CLI::App& app) {
    std::string help = app.help();
    // Removes one newline and searches again from the start, so longer runs shrink to two newlines
    // as well.
    for (auto at = help.find("\n\n\n"); at != std::string::npos; at = help.find("\n\n\n")) {
        help.erase(at, 1);
    }
    return help;
}

}  // namespace

// Turns escapes into the bytes they stand for and refuses the whole text at the first bad one. The
// result may hold any byte, zero included, so its length must be taken from the string and not
// from a terminator.
std::optional<std::string> Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash at the very end has none and
        // is refused.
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
                // Here i is on the x, so the second digit sits at i + 2 and must still be inside
                // the text. In "\x0D" that is index 3 of 4 characters.
                if (i + 2 >= text.size()) return std::nullopt;
                const std::string hex = text.substr(i + 1, 2);
                char* end = nullptr;
                const unsigned long value = std::strtoul(hex.c_str(), &end, 16);
                // Two characters are taken in any case, and a wrong one stops the conversion
                // early: "\x4G" is refused, not read as 4 followed by G.
                if (hex.size() != 2 || *end != '\0') return std::nullopt;
                out += static_cast<char>(value);
                // Moves to the second digit; the loop's own step then goes past it.
                i += 2;
                break;
            }
            default:
                // An unknown escape is refused instead of being kept as it stands, so a literal
                // backslash must be doubled.
                return std::nullopt;
        }
    }
    return out;
}

std::string HelpText() {
    // DeclareOptions needs fields to refer to, even though nothing is parsed here and none of them
    // is read.
    SimulatorOptions unused;
    CLI::App app = MakeApp();
    DeclareOptions(app, unused);
    return Help(app);
}

ParseResult ParseSimulatorOptions(const std::vector<std::string>& arguments) {
    SimulatorOptions options;
    CLI::App app = MakeApp();
    DeclareOptions(app, options);
    std::vector<std::string> reversed = WithEmptyValuesApart(app, arguments);
    std::reverse(reversed.begin(), reversed.end());  // CLI11 takes them from the back
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return {std::nullopt, Help(app), 0};
    } catch (const CLI::CallForVersion&) {
        return {std::nullopt, std::string("zubrel32-devicesim ") + ZUBREL32_VERSION + "\n", 0};
    } catch (const CLI::ParseError& error) {
        return {std::nullopt, std::string(error.what()) + " (see --help)\n", 2};
    }
    if (options.closingReply.size() > 16) {
        return {std::nullopt, "--closing-reply holds at most 16 bytes\n", 2};
    }
    if (!options.discovery && !options.session) {
        return {std::nullopt, "--no-discovery with --no-session leaves nothing to do\n", 2};
    }
    return {options, "", 0};
}

std::string BindRefusedHint(int error, unsigned port, const std::string& portOption) {
    if (error != EACCES || port == 0 || port >= 1024) return {};
    return "ports below 1024 are root's: run it as root (sudo), or give it the capability once "
           "(sudo setcap cap_net_bind_service=+ep zubrel32-devicesim, with its full path), or "
           "pick another port with " +
           portOption +
           " N (zubrel32-flash probes port 36 alone, so "
           "only a test that probes N finds it)";
}

}  // namespace devicesim
