// A private LAN of network namespaces for the end-to-end tests and the benchmark: a tool host
// (198.18.0.1/24) and up to 40 device hosts (device k at 198.18.0.(10+k)) joined by a bridge in a
// switch namespace. Nothing leaves the machine: every address lies in 198.18.0.0/15, and the
// only routers are namespaces that refuse whatever is not for their own LAN.
//
// By default the tool host has one interface and its default route points into the bridge, the
// tidy case. A layout can instead leave the tool host without a default route, give it a second
// interface on a LAN without devices that holds the default route (as a laptop whose Wi-Fi holds
// it), or have it drop a few percent of the session's packets.
//
// Names are "<prefix>-<pid>-<n>-<role>", n counting the LANs this process built; the destructor
// removes every namespace it made, and RemoveLeftovers() removes those of earlier runs whose
// process is gone.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace zubrel::e2e {

// Where the tool host's default route goes.
enum class ToolRoute {
    ThroughDeviceLan,  // one interface, default route via the switch at 198.18.0.254
    None,              // one interface, no default route at all
    ThroughOtherLan,   // eth0 on the device LAN without it; eth1 on 198.18.1.0/24, no devices,
                       // default route via a router at 198.18.1.254 that refuses everything
};

// The tool host's ports besides eth0 (198.18.0.1) on the device LAN.
enum class ToolPorts {
    One,
    TwoOnOneLan,  // eth1 (198.18.0.2) on the same LAN, as wired and Wi-Fi on one network
    PortPerLan,   // eth1 .. eth(lans-1) (198.18.0.2 ..) each on a LAN of its own with the
                  // same addresses, as a flashing station with a port per unit
};

struct LanLayout {
    int devices = 1;  // 0..kMostDevices
    ToolRoute route = ToolRoute::ThroughDeviceLan;
    // Percentage of TCP port 80 packets the tool host drops on the way in and on the way out,
    // at random (nftables "numgen random"); 0: none.
    int sessionLossPercent = 0;
    // The last this many devices take device 1's address as well, as new units do that all
    // leave the factory at one address; 0: every device has its own.
    int devicesAtFirstAddress = 0;
    ToolPorts ports = ToolPorts::One;
    // With PortPerLan: the LANs the tool host has a port on (2..8), and the devices on each
    // LAN but eth0's: device k there at DeviceAddress(k), sharing its address with device k
    // behind eth0; they follow eth0's in DeviceNamespace(), LAN by LAN.
    int lans = 2;
    int devicesOnOtherLans = 0;
};

class NamespaceLan {
public:
    static constexpr int kMostDevices = 40;
    static constexpr const char* kToolAddress = "198.18.0.1";
    static constexpr const char* kToolAddressOnOtherLan = "198.18.1.1";
    static constexpr const char* kToolSecondPortAddress = "198.18.0.2";  // eth1's; ethN's .N+1
    static std::string DeviceAddress(int device) {                       // device 1..kMostDevices
        return "198.18.0." + std::to_string(10 + device);
    }

    // Empty when this process may build namespaces, else the one-line reason it may not.
    static std::string WhyUnavailable();
    // Empty when a layout may drop packets (the nft command works), else why not.
    static std::string WhyNoPacketLoss();
    // Removes namespaces "<prefix>-<pid>-*" whose pid no longer runs, with any process in them.
    static void RemoveLeftovers(const std::string& prefix);

    NamespaceLan(const std::string& prefix, int devices)
        : NamespaceLan(prefix, LanLayout{devices}) {}
    NamespaceLan(const std::string& prefix, const LanLayout& layout);
    ~NamespaceLan();
    NamespaceLan(const NamespaceLan&) = delete;
    NamespaceLan& operator=(const NamespaceLan&) = delete;

    // False, with the failing command in Error(), when the LAN could not be built.
    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

    const std::string& ToolNamespace() const { return tool_; }
    const std::string& DeviceNamespace(int device) const { return devices_.at(device - 1); }
    int Devices() const { return static_cast<int>(devices_.size()); }
    // Packets the loss rules have dropped so far, both ways together; -1 when unreadable.
    long DroppedSessionPackets() const;

    // A further device host at `address` on LAN `lan` (1: eth0's, k: the k-th switch of a
    // PortPerLan layout); returns its number for DeviceNamespace(). 0 when it could not be made.
    int AddDevice(int lan, const std::string& address);
    // The device never asks for the tool host's addresses: it holds them, and the link-layer
    // address of each tool port, as fixed entries, as a device that kept its table does.
    bool NeverAsks(int device);
    // The tool host's neighbour table holds `mac` for `address` on `port`, learnt before now.
    bool HoldsOldEntry(const std::string& port, const std::string& address, const std::string& mac);
    // The device's cable pulled (its port down), or plugged back.
    bool Unplug(int device);
    bool Plug(int device);
    // The device's link-layer address set to `mac` (units that leave the factory with one).
    bool SetDeviceMac(int device, const std::string& mac);
    // The link-layer address of the tool host's `port`.
    std::string ToolPortMac(const std::string& port) const;
    // A further port of the tool host on LAN `lan`, named and addressed as the layout's next
    // (eth<N>, 198.18.0.<N+1>); returns its name, empty when it could not be made.
    std::string AddToolPort(int lan);
    // The tool host's port `port` (eth1 and on, of a PortPerLan layout) deleted, as a USB
    // adapter pulled is, or made again under its name and address, as one plugged back.
    bool RemoveToolPort(const std::string& port);
    bool RestoreToolPort(const std::string& port);
    // The cable of the tool host's port `port` (eth1 and on, of a PortPerLan layout) pulled or
    // plugged: the port stays up, without a link.
    bool SetToolPortLink(const std::string& port, bool link);
    // Runs a shell command in the tool host (sysctl settings and the like); false on failure.
    bool InToolHost(const std::string& command);

private:
    bool Ip(const std::vector<std::string>& arguments);
    void AddNamespace(const std::string& name);
    void AddHost(const std::string& name, const std::string& port, const std::string& address,
                 const std::string& bridgeHost);
    void AddLink(const std::string& host, const std::string& interfaceName,
                 const std::string& bridgeHost, const std::string& port,
                 const std::string& address);
    void AddOtherLan();
    void DropSessionPackets(int percent);
    static void Remove(const std::string& name);

    std::string base_;
    std::string switch_;
    std::vector<std::string> otherSwitches_;
    int toolPorts_ = 1;
    std::string tool_;
    std::vector<std::string> devices_;
    std::vector<std::string> created_;
    std::string error_;
};

// What the programs a test runs start from: the factory password that the simulated devices
// expect (no setting of the user's applies), the settings in `configFolder` alone, and no
// namespaces left by an earlier run under `prefix`.
void StartFromFactorySettings(const std::string& prefix, const std::string& configFolder);

}  // namespace zubrel::e2e

// In a GoogleTest SetUp or test: where `whyNot`, a one-line reason, is not empty, skips with
// "<tests> skipped: <whyNot>" and returns; under CI (CI set) the tests must run, so it fails
// instead. `tests` is a string literal ("end-to-end tests").
#define ZUBREL32_SKIP_OR_FAIL_UNDER_CI(tests, whyNot)                               \
    do {                                                                            \
        const std::string zubrelWhyNot = (whyNot);                                  \
        if (!zubrelWhyNot.empty()) {                                                \
            const char* zubrelCi = std::getenv("CI");                               \
            if (zubrelCi != nullptr && *zubrelCi != '\0') {                         \
                FAIL() << "the " tests " must run under CI, but: " << zubrelWhyNot; \
            }                                                                       \
            GTEST_SKIP() << tests " skipped: " << zubrelWhyNot;                     \
        }                                                                           \
    } while (false)
