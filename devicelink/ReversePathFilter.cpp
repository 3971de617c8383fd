// The operator's note on strict reverse-path filtering, from the facts of one port.
#include "devicelink/ReversePathFilter.h"

#include <algorithm>

namespace zubrel {

namespace {

constexpr int kStrict = 1;
constexpr int kLoose = 2;

std::string Setting(const std::string& scope) { return "net.ipv4.conf." + scope + ".rp_filter"; }

}  // namespace

std::string ReversePathNote(const ReversePathFacts& facts) {
    if (std::max(facts.all, facts.own) != kStrict) return {};
    if (facts.subnetRoutedThrough.empty() || facts.subnetRoutedThrough == facts.port) return {};
    std::vector<std::string> strict;
    if (facts.all == kStrict) strict.push_back(Setting("all"));
    if (facts.own == kStrict) strict.push_back(Setting(facts.port));
    std::string settings;
    std::string commands;
    for (const std::string& setting : strict) {
        settings += (settings.empty() ? "" : " and ") + setting + "=" + std::to_string(kStrict);
        commands += (commands.empty() ? "" : "; ") + std::string("sudo sysctl -w ") + setting +
                    "=" + std::to_string(kLoose);
    }
    return "strict reverse-path filtering (" + settings + ") drops the answers of units behind " +
           facts.port + ": the host routes " + facts.port + "'s network through " +
           facts.subnetRoutedThrough + "; loose filtering (" + std::to_string(kLoose) +
           ") lets them in: " + commands + " (a file in /etc/sysctl.d/ keeps it)";
}

}  // namespace zubrel
