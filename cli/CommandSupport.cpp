// Shared pieces of the commands.
#include "cli/CommandSupport.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "cli/Terminal.h"
#include "devicelink/ReversePathFilter.h"
#include "devicelink/StatusTexts.h"

namespace zubrel::cli {

// `listing` matters only for the text report; JSON Lines come out the same either way.
std::unique_ptr<Report> ReportFor(bool json, bool listing) {
    if (json) return MakeJsonLinesReport(stdout);
    return MakeTextReport(stdout, StandardOutputTakesLiveLines(), listing);
}

LoginPasswordReading ReadPasswordFor(const std::optional<std::string>& passwordFile) {
    if (!passwordFile) return ReadLoginPasswordSetting();
    LoginPasswordReading password = ReadPasswordFile(*passwordFile);
    // Added whatever the reading gave, so a message that names the source also names the option it
    // came from.
    password.source += " (--password-file)";
    return password;
}

std::string InterfaceProblem(DatagramSocket& socket, const std::string& interfaceName) {
    // An empty name means no particular interface was asked for, so there is nothing to check.
    if (interfaceName.empty()) return {};
    const std::vector<BroadcastInterface> interfaces = socket.BroadcastInterfaces();
    const bool found = std::any_of(
        interfaces.begin(), interfaces.end(),
        [&](const BroadcastInterface& candidate) { return candidate.name == interfaceName; });
    if (found) return {};
    std::string known;
    for (const BroadcastInterface& candidate : interfaces) {
        known += (known.empty() ? "" : ", ") + candidate.name;
    }
    // Lists the usable names to choose from, for example "(there are: eth0, eth1)", or says that
    // there is none.
    return "no network interface \"" + interfaceName + "\" that is up and can broadcast" +
           (known.empty() ? std::string(" (there is none)") : " (there are: " + known + ")");
}

std::vector<BroadcastInterface> ProbedInterfaces(DatagramSocket& socket,
                                                 const std::string& interfaceName) {
    std::vector<BroadcastInterface> probed = socket.BroadcastInterfaces();
    if (!interfaceName.empty()) {
        probed.erase(std::remove_if(probed.begin(), probed.end(),
                                    [&](const BroadcastInterface& candidate) {
                                        return candidate.name != interfaceName;
                                    }),
                     probed.end());
    }
    return probed;
}

void NoteReversePathFilters(DatagramSocket& socket, const std::string& interfaceName) {
    for (const std::string& note : ReversePathNotes(ProbedInterfaces(socket, interfaceName))) {
        Complain(note);
    }
}

void Complain(const std::string& message) {
    // Standard error keeps these messages out of the report on standard output, where they would
    // break up the JSON Lines. The message is an argument and not the format, so percent signs in
    // it print as they are.
    std::fprintf(stderr, "zubrel32-flash: %s\n", message.c_str());
}

}  // namespace zubrel::cli
