// Device discovery over the datagram socket. The probe and every reply share one 20-byte
// buffer; a reply is judged by its bytes 2-3, and its sender and arrival interface only tell
// devices apart.
#include "devicelink/Discovery.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "devicelink/StatusTexts.h"

namespace zubrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLimitedBroadcast[] = "255.255.255.255";

bool HostIsLittleEndian() {
    const std::uint16_t one = 1;
    std::uint8_t first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// The value that, stored in host order, lies in memory in network byte order.
std::uint16_t NetworkOrder16(std::uint16_t value) {
    return HostIsLittleEndian() ? SwapBytes16(value) : value;
}

void Store16(std::uint8_t* at, std::uint16_t value) { std::memcpy(at, &value, sizeof value); }

std::uint16_t Load16(const std::uint8_t* at) {
    std::uint16_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Bytes 2-3 must have arrived in this datagram to be looked at.
constexpr int kShortestCountedReply = 4;

// A datagram to 255.255.255.255 leaves only through the interface of the default route, or
// not at all without one; the devices may sit behind any other port of the host. So the probe
// goes out once through each interface that can broadcast, each from a socket of its own.
// An injected broadcast address (a test's loopback) keeps the single plain send. Returns the
// interfaces the probe went out through; none after the plain send.
std::vector<BroadcastInterface> SendProbe(DatagramSocket& socket,
                                          const std::array<std::uint8_t, kProbeSize>& probe,
                                          const DeviceLinkSettings& settings) {
    if (settings.broadcastAddress != kLimitedBroadcast) {
        socket.SendTo(probe.data(), probe.size(), settings.broadcastAddress,
                      settings.discoveryPort);
        return {};
    }
    std::vector<BroadcastInterface> interfaces = socket.BroadcastInterfaces();
    if (!settings.probeInterface.empty()) {
        // Only the named interface, or nothing: the operator aimed at that network alone.
        interfaces.erase(std::remove_if(interfaces.begin(), interfaces.end(),
                                        [&](const BroadcastInterface& candidate) {
                                            return candidate.name != settings.probeInterface;
                                        }),
                         interfaces.end());
        if (interfaces.empty()) return {};
    }
    if (interfaces.empty()) {
        socket.SendTo(probe.data(), probe.size(), settings.broadcastAddress,
                      settings.discoveryPort);
        return {};
    }
    for (const BroadcastInterface& through : interfaces) {
        socket.SendThrough(through, probe.data(), probe.size(), settings.broadcastAddress,
                           settings.discoveryPort);
    }
    return interfaces;
}

// Answers per sender address and per interface whose probe they answer, in the order they
// first came.
class AnswerTally {
public:
    void Add(const DatagramOrigin& origin) {
        auto sender = std::find_if(senders_.begin(), senders_.end(),
                                   [&](const Sender& s) { return s.address == origin.address; });
        if (sender == senders_.end()) {
            senders_.push_back({origin.address, {}});
            sender = senders_.end() - 1;
        }
        auto through = std::find_if(sender->answers.begin(), sender->answers.end(),
                                    [&](const auto& a) { return a.first == origin.interfaceName; });
        if (through == sender->answers.end()) {
            sender->answers.emplace_back(origin.interfaceName, 0);
            through = sender->answers.end() - 1;
        }
        if (through->second < INT_MAX) ++through->second;
    }

    struct Sender {
        std::string address;
        std::vector<std::pair<std::string, int>> answers;  // interface, answers to its probe
    };
    const std::vector<Sender>& Senders() const { return senders_; }

private:
    std::vector<Sender> senders_;
};

// Tells the units apart: per address, the interfaces whose probes it answered are one unit
// where the neighbour table holds one link-layer address for it on each. More answers to one
// interface's probe are more units on that LAN, whatever the table says.
class UnitSorter {
public:
    UnitSorter(DatagramSocket& socket, std::vector<BroadcastInterface> probed, bool namedPort)
        : socket_(socket), probed_(std::move(probed)), namedPort_(namedPort) {}

    void Add(const AnswerTally::Sender& sender, std::vector<AnsweringDevice>& units) const {
        const std::size_t first = units.size();
        bool unknown = false;
        for (const auto& [interfaceName, answers] : sender.answers) {
            const BroadcastInterface* through = Probed(interfaceName);
            const std::string mac =
                through != nullptr ? socket_.NeighbourLinkAddress(*through, sender.address) : "";
            unknown = unknown || mac.empty();
            auto same = std::find_if(
                units.begin() + static_cast<long>(first), units.end(),
                [&](const AnsweringDevice& u) { return !mac.empty() && u.mac == mac; });
            if (same != units.end()) {
                same->alsoThrough.push_back(interfaceName);
                same->devices = std::max(same->devices, answers);
                continue;
            }
            AnsweringDevice unit;
            unit.address = sender.address;
            unit.interfaceName = interfaceName;
            unit.mac = mac;
            unit.devices = answers;
            units.push_back(std::move(unit));
        }
        const bool ambiguous = sender.answers.size() > 1 && unknown;
        // Units at this address behind different ports: the routing table knows one way to the
        // address, and it leads to one of them only. Each goes out through its own port. A
        // unit that several ports reach goes the routing table's way, as does the only unit at
        // an address: a socket bound to one port may lose what comes in through another.
        const bool shared = units.size() - first > 1;
        for (auto unit = units.begin() + static_cast<long>(first); unit != units.end(); ++unit) {
            unit->ambiguous = ambiguous;
            // One link-layer address stands for the last of several units to speak.
            if (unit->devices > 1) unit->mac.clear();
            const BroadcastInterface* through = Probed(unit->interfaceName);
            if ((shared || namedPort_) && unit->alsoThrough.empty() && through != nullptr) {
                unit->sessionThrough = *through;
            }
        }
    }

private:
    const BroadcastInterface* Probed(const std::string& name) const {
        const auto found =
            std::find_if(probed_.begin(), probed_.end(),
                         [&](const BroadcastInterface& i) { return i.name == name; });
        return found == probed_.end() ? nullptr : &*found;
    }

    DatagramSocket& socket_;
    std::vector<BroadcastInterface> probed_;
    bool namedPort_;  // the operator named the one port to probe and program through
};

}  // namespace

int DevicesAnsweringFrom(const std::vector<AnsweringDevice>& answering,
                         const std::string& address) {
    long long devices = 0;
    for (const AnsweringDevice& unit : answering) {
        if (unit.address == address) devices += unit.devices;
    }
    return static_cast<int>(std::min<long long>(devices, INT_MAX));
}

std::string InterfacesOf(const AnsweringDevice& device) {
    std::string names = device.interfaceName;
    for (const std::string& name : device.alsoThrough) names += ", " + name;
    return names;
}

int DetectDevices(DatagramSocket& socket, MainWindowOps& window, const DeviceLinkSettings& settings,
                  std::vector<AnsweringDevice>* answering) {
    if (answering != nullptr) answering->clear();
    if (!socket.StartSocketLayer()) {
        window.SetFieldText(WindowField::Status, status::kSocketInitError);
        return 0;
    }
    if (!socket.Open()) {
        window.SetFieldText(WindowField::Status, status::kSocketCreateError);
        return 0;
    }
    socket.EnableBroadcast();  // without it the probe fails to go out and nobody answers

    std::array<std::uint8_t, kProbeSize> buffer{};
    Store16(&buffer[0], NetworkOrder16(kProbeField0));
    Store16(&buffer[2], NetworkOrder16(kProbeField1));
    std::vector<BroadcastInterface> probed = SendProbe(socket, buffer, settings);

    // However early the units the caller has in mind have answered, another unit at the same
    // address may still answer: only a second of silence says that none will.
    AnswerTally tally;
    const Clock::time_point giveUpAt = Clock::now() + settings.discoveryLongest;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUpAt - Clock::now());
        if (left.count() <= 0) break;
        if (socket.WaitReadable(std::min(settings.discoverySilence, left)) <= 0) break;
        DatagramOrigin origin;
        const int received = socket.ReceiveFrom(buffer.data(), buffer.size(), origin);
        if (received >= kShortestCountedReply &&
            Load16(&buffer[2]) == NetworkOrder16(kProbeField1)) {
            tally.Add(origin);
        }
    }
    socket.Close();

    const UnitSorter sorter(socket, std::move(probed), !settings.probeInterface.empty());
    std::vector<AnsweringDevice> units;
    for (const AnswerTally::Sender& sender : tally.Senders()) sorter.Add(sender, units);

    long long total = 0;
    for (const AnsweringDevice& unit : units) total += unit.devices;
    const int count = static_cast<int>(std::min<long long>(total, INT_MAX));
    if (count == 1) window.SetFieldText(WindowField::Status, status::kWaitingForLogin);
    if (answering != nullptr) *answering = std::move(units);
    return count;
}

}  // namespace zubrel
