// Device discovery over the datagram socket. The probe and every reply share one 20-byte
// buffer; a reply is judged by its bytes 2-3, and its sender and arrival interface only tell
// devices apart.
#include "devicelink/Discovery.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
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

// Bytes 2-3 must have arrived in this datagram to be looked at.
constexpr int kShortestCountedReply = 4;

// A datagram to 255.255.255.255 leaves only through the interface of the default route, or
// not at all without one; the devices may sit behind any other port of the host. So the probe
// goes out once through each interface that can broadcast. An injected broadcast address (a
// test's loopback) keeps the single plain send.
void SendProbe(DatagramSocket& socket, const std::array<std::uint8_t, kProbeSize>& probe,
               const DeviceLinkSettings& settings) {
    if (settings.broadcastAddress != kLimitedBroadcast) {
        socket.SendTo(probe.data(), probe.size(), settings.broadcastAddress,
                      settings.discoveryPort);
        return;
    }
    std::vector<BroadcastInterface> interfaces = socket.BroadcastInterfaces();
    if (!settings.probeInterface.empty()) {
        // Only the named interface, or nothing: the operator aimed at that network alone.
        interfaces.erase(std::remove_if(interfaces.begin(), interfaces.end(),
                                        [&](const BroadcastInterface& candidate) {
                                            return candidate.name != settings.probeInterface;
                                        }),
                         interfaces.end());
        if (interfaces.empty()) return;
    }
    if (interfaces.empty()) {
        socket.SendTo(probe.data(), probe.size(), settings.broadcastAddress,
                      settings.discoveryPort);
        return;
    }
    for (const BroadcastInterface& through : interfaces) {
        socket.SendThrough(through, probe.data(), probe.size(), settings.broadcastAddress,
                           settings.discoveryPort);
    }
}

// Answers per sender address and arrival interface; the largest number through one interface
// is the number of units at that address.
class AnswerTally {
public:
    void Add(const DatagramOrigin& origin) {
        auto device = std::find_if(devices_.begin(), devices_.end(), [&](const AnsweringDevice& d) {
            return d.address == origin.address;
        });
        if (device == devices_.end()) {
            devices_.push_back({origin.address, origin.interfaceName, 0});
            device = devices_.end() - 1;
        }
        const int through = ++answers_[{origin.address, origin.interfaceName}];
        device->devices = std::max(device->devices, through);
    }

    bool AllAnswered(const std::vector<std::string>& addresses) const {
        return std::all_of(addresses.begin(), addresses.end(), [&](const std::string& address) {
            return DevicesAnsweringFrom(devices_, address) > 0;
        });
    }

    int Count() const {
        long long total = 0;
        for (const AnsweringDevice& device : devices_) total += device.devices;
        return static_cast<int>(std::min<long long>(total, INT_MAX));
    }

    std::vector<AnsweringDevice> TakeDevices() { return std::move(devices_); }

private:
    std::vector<AnsweringDevice> devices_;
    std::map<std::pair<std::string, std::string>, int> answers_;
};

}  // namespace

int DevicesAnsweringFrom(const std::vector<AnsweringDevice>& answering, const std::string& address) {
    const auto device =
        std::find_if(answering.begin(), answering.end(),
                     [&](const AnsweringDevice& candidate) { return candidate.address == address; });
    return device == answering.end() ? 0 : device->devices;
}

int DetectDevices(DatagramSocket& socket, MainWindowOps& window, const DeviceLinkSettings& settings,
                  std::vector<AnsweringDevice>* answering, const AwaitedAddresses* awaited) {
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
    SendProbe(socket, buffer, settings);

    AnswerTally tally;
    const Clock::time_point giveUpAt = Clock::now() + settings.discoveryLongest;
    // Once every awaited address has answered, the listening ends `settle` after the last
    // answer from any of them.
    Clock::time_point settledAt = Clock::time_point::max();
    for (;;) {
        const Clock::time_point now = Clock::now();
        const Clock::time_point endAt = std::min(giveUpAt, settledAt);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(endAt - now);
        if (left.count() <= 0) break;
        if (socket.WaitReadable(std::min(settings.discoverySilence, left)) <= 0) break;
        DatagramOrigin origin;
        const int received = socket.ReceiveFrom(buffer.data(), buffer.size(), origin);
        if (received >= kShortestCountedReply &&
            Load16(&buffer[2]) == NetworkOrder16(kProbeField1)) {
            tally.Add(origin);
            if (awaited != nullptr &&
                std::find(awaited->addresses.begin(), awaited->addresses.end(), origin.address) !=
                    awaited->addresses.end() &&
                tally.AllAnswered(awaited->addresses)) {
                settledAt = Clock::now() + awaited->settle;
            }
        }
    }
    socket.Close();

    const int count = tally.Count();
    if (count == 1) window.SetFieldText(WindowField::Status, status::kWaitingForLogin);
    if (answering != nullptr) *answering = tally.TakeDevices();
    return count;
}

}  // namespace zubrel
