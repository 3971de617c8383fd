// Device discovery over the datagram socket. The probe and every reply share one 20-byte
// buffer; a reply is judged by its bytes 2-3, and its sender and arrival interface only tell
// devices apart.
#include "devicelink/Discovery.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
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

std::array<std::uint8_t, kProbeSize> Probe() {
    std::array<std::uint8_t, kProbeSize> probe{};
    Store16(&probe[0], NetworkOrder16(kProbeField0));
    Store16(&probe[2], NetworkOrder16(kProbeField1));
    return probe;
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
    if (!settings.probeInterface.empty() || !settings.probeInterfaces.empty()) {
        // Only the named interfaces, or nothing: the operator aimed at those networks alone.
        const auto named = [&](const BroadcastInterface& candidate) {
            return candidate.name == settings.probeInterface ||
                   std::find(settings.probeInterfaces.begin(), settings.probeInterfaces.end(),
                             candidate.name) != settings.probeInterfaces.end();
        };
        interfaces.erase(
            std::remove_if(interfaces.begin(), interfaces.end(),
                           [&](const BroadcastInterface& candidate) { return !named(candidate); }),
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
    struct Answers {
        std::string interfaceName;  // whose probe they answer
        int count = 0;
        // An answer came back in through the port its probe left through: a session bound to
        // that port hears the device at once, where one whose answers came back through another
        // port of the LAN waits for the device to learn the port's own link-layer address.
        bool cameBackThrough = false;
        // Other ports that answers came in through: they share a network with this one.
        std::vector<std::string> cameInElsewhere;
        // The link-layer sources of the answers' frames, where they could be read; set only
        // when every answer's was.
        std::vector<std::string> frameSources;
        bool everyFrameSeen = true;
    };
    struct Sender {
        std::string address;
        std::vector<Answers> answers;
    };

    void Add(const DatagramOrigin& origin) {
        auto sender = std::find_if(senders_.begin(), senders_.end(),
                                   [&](const Sender& s) { return s.address == origin.address; });
        if (sender == senders_.end()) {
            senders_.push_back({origin.address, {}});
            sender = senders_.end() - 1;
        }
        auto through =
            std::find_if(sender->answers.begin(), sender->answers.end(),
                         [&](const Answers& a) { return a.interfaceName == origin.interfaceName; });
        if (through == sender->answers.end()) {
            sender->answers.push_back({origin.interfaceName, 0, false, {}, {}, true});
            through = sender->answers.end() - 1;
        }
        if (through->count < INT_MAX) ++through->count;
        if (origin.frameSource.empty()) {
            through->everyFrameSeen = false;
        } else if (std::find(through->frameSources.begin(), through->frameSources.end(),
                             origin.frameSource) == through->frameSources.end()) {
            through->frameSources.push_back(origin.frameSource);
        }
        if (origin.arrivedThrough == origin.interfaceName) through->cameBackThrough = true;
        if (!origin.arrivedThrough.empty() && origin.arrivedThrough != origin.interfaceName &&
            std::find(through->cameInElsewhere.begin(), through->cameInElsewhere.end(),
                      origin.arrivedThrough) == through->cameInElsewhere.end()) {
            through->cameInElsewhere.push_back(origin.arrivedThrough);
        }
    }

    const std::vector<Sender>& Senders() const { return senders_; }

private:
    std::vector<Sender> senders_;
};

const BroadcastInterface* FindInterface(const std::vector<BroadcastInterface>& interfaces,
                                        const std::string& name) {
    const auto found = std::find_if(interfaces.begin(), interfaces.end(),
                                    [&](const BroadcastInterface& i) { return i.name == name; });
    return found == interfaces.end() ? nullptr : &*found;
}

// The link-layer address of each answering address on each port, where one can be trusted.
using LinkAddresses = std::map<std::pair<std::string, std::string>, std::string>;

bool IsCountedReply(const std::array<std::uint8_t, kProbeSize>& buffer, int received) {
    return received >= kShortestCountedReply && Load16(&buffer[2]) == NetworkOrder16(kProbeField1);
}

// Hands each counted reply to `counted` while `awaited` says more are awaited, until the network
// has been silent for the discovery's silence, or, under a flood, for its longest listening time.
void ListenForReplies(DatagramSocket& socket, std::array<std::uint8_t, kProbeSize>& buffer,
                      const DeviceLinkSettings& settings, const std::function<bool()>& awaited,
                      const std::function<void(const DatagramOrigin&)>& counted) {
    const Clock::time_point giveUpAt = Clock::now() + settings.discoveryLongest;
    while (awaited()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUpAt - Clock::now());
        if (left.count() <= 0) break;
        if (socket.WaitReadable(std::min(settings.discoverySilence, left)) <= 0) break;
        DatagramOrigin origin;
        const int received = socket.ReceiveFrom(buffer.data(), buffer.size(), origin);
        if (IsCountedReply(buffer, received)) counted(origin);
    }
}

// A link-layer address proves who answered only where the unit sent it after the probe: read
// from the answers' own frames, or from its answer to the system's fresh question for it (the
// table's entry dropped and asked again through the port), or else the table's entry confirmed by
// a second probe sent to the address alone through its port. The kernel sends that probe to
// the link-layer address it holds (asking afresh first where it holds none), so an answer says
// that the address reaches the unit. An entry's age proves nothing: the host's own traffic
// (the last unit's session) confirms it too, and a device that answers from its own cache
// never makes the host ask. Without an answer, or where the entry changed meanwhile, the
// address stays unknown.
LinkAddresses ReadLinkAddresses(DatagramSocket& socket, const AnswerTally& tally,
                                const std::vector<BroadcastInterface>& probed,
                                std::array<std::uint8_t, kProbeSize>& buffer,
                                const DeviceLinkSettings& settings) {
    struct Unconfirmed {
        std::string address;
        const BroadcastInterface* through;
        std::string before;
        bool answered = false;
        std::string frameSource;  // of the answer, where it could be read
    };
    LinkAddresses found;
    std::vector<Unconfirmed> unconfirmed;
    for (const AnswerTally::Sender& sender : tally.Senders()) {
        for (const AnswerTally::Answers& answers : sender.answers) {
            const BroadcastInterface* through = FindInterface(probed, answers.interfaceName);
            if (through == nullptr) continue;
            if (answers.everyFrameSeen) {
                // Frames from several link-layer addresses are several units: none is named.
                if (answers.frameSources.size() != 1) continue;
                // The session goes where the host's table says: a unit swapped for one that
                // never asks leaves the last unit's entry there, which the unit's answer to a
                // fresh question replaces. Until it does, the unit is not named.
                const std::string& mac = answers.frameSources.front();
                if (socket.Neighbour(*through, sender.address).mac == mac ||
                    socket.ResolveNeighbour(*through, sender.address).mac == mac) {
                    found[{sender.address, through->name}] = mac;
                }
                continue;
            }
            // Where the system can ask the LAN afresh, the unit's answer to that question is its
            // own frame.
            const NeighbourEntry resolved = socket.ResolveNeighbour(*through, sender.address);
            if (!resolved.mac.empty()) {
                found[{sender.address, through->name}] = resolved.mac;
                continue;
            }
            unconfirmed.push_back({sender.address,
                                   through,
                                   socket.Neighbour(*through, sender.address).mac,
                                   false,
                                   {}});
        }
    }
    if (unconfirmed.empty()) return found;

    const std::array<std::uint8_t, kProbeSize> probe = Probe();
    for (const Unconfirmed& entry : unconfirmed) {
        socket.SendThrough(*entry.through, probe.data(), probe.size(), entry.address,
                           settings.discoveryPort);
    }
    ListenForReplies(
        socket, buffer, settings,
        [&] {
            return std::any_of(unconfirmed.begin(), unconfirmed.end(),
                               [](const Unconfirmed& entry) { return !entry.answered; });
        },
        [&](const DatagramOrigin& origin) {
            for (Unconfirmed& entry : unconfirmed) {
                if (entry.address == origin.address &&
                    entry.through->name == origin.interfaceName) {
                    entry.answered = true;
                    if (entry.frameSource.empty()) entry.frameSource = origin.frameSource;
                }
            }
        });
    for (const Unconfirmed& entry : unconfirmed) {
        if (!entry.answered) continue;
        if (!entry.frameSource.empty()) {
            found[{entry.address, entry.through->name}] = entry.frameSource;
            continue;
        }
        const std::string mac = socket.Neighbour(*entry.through, entry.address).mac;
        if (!mac.empty() && (entry.before.empty() || entry.before == mac)) {
            found[{entry.address, entry.through->name}] = mac;
        }
    }
    return found;
}

// Tells the units apart: per address, the interfaces whose probes it answered are one unit
// where the neighbour table holds one link-layer address for it on each. More answers to one
// interface's probe are more units on that LAN, whatever the table says.
class UnitSorter {
public:
    UnitSorter(DatagramSocket& socket, std::vector<BroadcastInterface> probed, LinkAddresses macs)
        : socket_(socket), probed_(std::move(probed)), macs_(std::move(macs)) {}

    void Add(const AnswerTally::Sender& sender, std::vector<AnsweringDevice>& units) const {
        const std::size_t first = units.size();
        bool unknown = false;
        for (const AnswerTally::Answers& answers : sender.answers) {
            const auto known = macs_.find({sender.address, answers.interfaceName});
            const std::string mac = known == macs_.end() ? std::string() : known->second;
            unknown = unknown || mac.empty();
            auto same = std::find_if(
                units.begin() + static_cast<long>(first), units.end(),
                [&](const AnsweringDevice& u) { return !mac.empty() && u.mac == mac; });
            if (same != units.end()) {
                same->alsoThrough.push_back(answers.interfaceName);
                same->devices = std::max(same->devices, answers.count);
                same->answersCameInThrough.insert(same->answersCameInThrough.end(),
                                                  answers.cameInElsewhere.begin(),
                                                  answers.cameInElsewhere.end());
                continue;
            }
            AnsweringDevice unit;
            unit.address = sender.address;
            unit.interfaceName = answers.interfaceName;
            unit.mac = mac;
            unit.devices = answers.count;
            unit.answersCameInThrough = answers.cameInElsewhere;
            units.push_back(std::move(unit));
        }
        const bool ambiguous = sender.answers.size() > 1 && unknown;
        for (auto unit = units.begin() + static_cast<long>(first); unit != units.end(); ++unit) {
            unit->ambiguous = ambiguous;
            // One link-layer address stands for the last of several units to speak.
            if (unit->devices > 1) unit->mac.clear();
            ChooseSessionPort(sender, *unit);
        }
    }

private:
    // Every session leaves through a port its unit answered through, whatever the routing
    // table says: the table knows one way to an address, and on a station of ports at one
    // subnet that way leads to the first port's unit, or to a device that never answered. Of
    // several ports to one unit, one whose answer came back through itself, else the one the
    // routing table takes (where the system cannot say which port an answer came in through);
    // that port becomes the unit's first.
    void ChooseSessionPort(const AnswerTally::Sender& sender, AnsweringDevice& unit) const {
        std::vector<std::string> ports{unit.interfaceName};
        ports.insert(ports.end(), unit.alsoThrough.begin(), unit.alsoThrough.end());
        auto best = std::find_if(ports.begin(), ports.end(), [&](const std::string& port) {
            return std::any_of(sender.answers.begin(), sender.answers.end(),
                               [&](const AnswerTally::Answers& answers) {
                                   return answers.interfaceName == port && answers.cameBackThrough;
                               });
        });
        if (best == ports.end() && ports.size() > 1) {
            const unsigned routed = socket_.RoutedInterfaceIndex(sender.address);
            best = std::find_if(ports.begin(), ports.end(), [&](const std::string& port) {
                const BroadcastInterface* through = FindInterface(probed_, port);
                return routed != 0 && through != nullptr && through->index == routed;
            });
        }
        if (best == ports.end()) best = ports.begin();
        const BroadcastInterface* through = FindInterface(probed_, *best);
        if (through == nullptr) return;
        std::rotate(ports.begin(), best, best + 1);
        unit.interfaceName = ports.front();
        unit.alsoThrough.assign(ports.begin() + 1, ports.end());
        unit.sessionThrough = *through;
    }

    DatagramSocket& socket_;
    std::vector<BroadcastInterface> probed_;
    LinkAddresses macs_;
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

    std::array<std::uint8_t, kProbeSize> buffer = Probe();
    std::vector<BroadcastInterface> probed = SendProbe(socket, buffer, settings);

    // However early the units the caller has in mind have answered, another unit at the same
    // address may still answer: only a second of silence says that none will.
    AnswerTally tally;
    ListenForReplies(
        socket, buffer, settings, [] { return true; },
        [&](const DatagramOrigin& origin) { tally.Add(origin); });
    LinkAddresses macs = ReadLinkAddresses(socket, tally, probed, buffer, settings);
    socket.Close();

    const UnitSorter sorter(socket, std::move(probed), std::move(macs));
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
