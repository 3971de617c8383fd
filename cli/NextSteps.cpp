// The second lines of the command line's dead ends.
#include "cli/NextSteps.h"

#include <algorithm>

namespace zubrel::cli {

namespace {

constexpr char kFileSource[] = "the password file ";
constexpr char kGivenFile[] = " (--password-file)";

std::string Tilded(const std::string& path, const std::string& home) {
    if (home.empty() || home == "/" || path.rfind(home + "/", 0) != 0) return path;
    return "~" + path.substr(home.size());
}

std::string UnitWithPort(const AnsweringDevice& unit) {
    return unit.interfaceName.empty() ? unit.address : unit.address + " on " + InterfacesOf(unit);
}

}  // namespace

std::string WhereTheProbeLooked(const std::vector<BroadcastInterface>& probed) {
    std::string ports;
    for (const BroadcastInterface& port : probed) {
        ports += (ports.empty() ? "" : ", ") + port.name + " (" + port.address +
                 (port.linkUp ? "" : ", no link") + ")";
    }
    const std::string where =
        ports.empty() ? "probed 255.255.255.255 through the default route: no port is up that can "
                        "broadcast"
                      : "probed " + ports;
    return where +
           "; a device answers only a computer on its own subnet (new units: 192.168.1.111); see "
           "troubleshooting";
}

std::string OthersThatAnswered(const std::vector<std::string>& targets, const Discovered& found) {
    const auto answered = [&](const std::string& address) {
        return std::any_of(found.answering.begin(), found.answering.end(),
                           [&](const AnsweringDevice& unit) { return unit.address == address; });
    };
    std::string silent;
    for (const std::string& target : targets) {
        if (!answered(target)) silent += (silent.empty() ? "" : ", ") + target;
    }
    std::string others;
    int count = 0;
    for (const AnsweringDevice& unit : found.answering) {
        if (std::find(targets.begin(), targets.end(), unit.address) != targets.end()) continue;
        others += (others.empty() ? "" : ", ") + UnitWithPort(unit);
        ++count;
    }
    if (silent.empty() || others.empty()) return {};
    return silent + " did not answer; " +
           (count == 1 ? "another unit did: " : "other units did: ") + others;
}

std::string RefusedPasswordNote(const LoginPasswordReading& reading,
                                const std::string& userPasswordFile, const std::string& home) {
    constexpr char kFallBack[] = "the factory password is tried when no setting exists";
    std::string source = reading.source;
    if (source.rfind(kFileSource, 0) == 0) {
        std::string path = source.substr(sizeof kFileSource - 1);
        const bool given =
            path.size() > sizeof kGivenFile - 1 &&
            path.compare(path.size() - (sizeof kGivenFile - 1), std::string::npos, kGivenFile) == 0;
        if (given) path.resize(path.size() - (sizeof kGivenFile - 1));
        return "the password from " + Tilded(path, home) + (given ? " (--password-file)" : "") +
               " was refused; " + kFallBack;
    }
    if (reading.source.rfind("the environment variable ", 0) == 0) {
        return "the password from " + reading.source + " was refused; " + kFallBack;
    }
    const std::string file =
        userPasswordFile.empty() ? "the password file" : Tilded(userPasswordFile, home);
    return "the factory password was refused: the device's password was changed; put it in " +
           file + " (or ZUBREL32_PASSWORD, or --password-file)";
}

}  // namespace zubrel::cli
