// Builds the namespace LAN with `ip` (and `nft` for packet loss, run inside the tool host). The
// veth pairs are created straight inside their namespaces, so no interface ever appears in the
// machine's own namespace.
#include "NamespaceLan.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "Subprocess.h"

namespace zubrel::e2e {

// Holds a LAN of network namespaces as a set of names and shapes it by running ip commands against
// them. The constructor puts switches, tool host and device hosts together through AddHost and
// AddLink; the later methods change single ports, links or neighbour entries. Building steps go
// through Ip, which hands error_ to Subprocess::Step, so a chain of steps is judged at its end by
// Ok(). The order of devices_ gives the device numbers, that of otherSwitches_ the LANs from 2 on,
// and created_ is what the destructor removes.
std::string NamespaceLan::WhyUnavailable() {
    if (::geteuid() != 0) return "needs root to create network namespaces";
    std::string output;
    if (Subprocess::Run({"ip", "netns", "list"}, &output) != 0) {
        return "the ip command (iproute2) cannot list network namespaces";
    }
    return {};
}

std::string NamespaceLan::WhyNoPacketLoss() {
    std::string output;
    if (Subprocess::Run({"nft", "--version"}, &output) != 0) {
        return "the nft command (nftables) is missing: bash scripts/install-deps.sh installs it";
    }
    return {};
}

// Takes the pid back out of the name that the constructor composed. For the prefix zubrel-e2e,
// zubrel-e2e-4711-1-tool leaves 4711-1-tool, and strtol stops at the dash with 4711. A longer
// prefix, as in zubrel-e2e-soak-4711-1-tool, leaves text that gives 0 and is passed over.
void NamespaceLan::RemoveLeftovers(const std::string& prefix) {
    std::string listing;
    if (Subprocess::Run({"ip", "netns", "list"}, &listing) != 0) return;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string name = line.substr(0, line.find(' '));
        if (name.rfind(prefix + "-", 0) != 0) continue;
        const std::string rest = name.substr(prefix.size() + 1);
        const long pid = std::strtol(rest.c_str(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid()) continue;
        // Signal 0 delivers nothing and only asks whether the process exists. EPERM means that it
        // does but belongs to another user, so its LAN is in use and stays.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
        Remove(name);
    }
}

void StartFromFactorySettings(const std::string& prefix, const std::string& configFolder) {
    ::unsetenv("ZUBREL32_PASSWORD");
    ::setenv("XDG_CONFIG_HOME", configFolder.c_str(), 1);
    NamespaceLan::RemoveLeftovers(prefix);
}

void NamespaceLan::Remove(const std::string& name) {
    // A simulator still running inside keeps the namespace alive after its name is gone.
    std::string pids;
    // The processes are looked up by the namespace's name, so this has to come before the name is
    // deleted.
    Subprocess::Run({"ip", "netns", "pids", name}, &pids);
    std::istringstream list(pids);
    long pid = 0;
    while (list >> pid) {
        // kill with 0 or a negative number would signal whole process groups. The own pid is left
        // out in case the test process is itself inside.
        if (pid > 0 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    Subprocess::Run({"ip", "netns", "del", name});
}

bool NamespaceLan::Ip(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Subprocess::Step(argv, error_);
}

// The name is recorded only when this call made it, so the destructor leaves alone a namespace
// that was there before. Loopback starts down in a new namespace.
void NamespaceLan::AddNamespace(const std::string& name) {
    if (Ip({"netns", "add", name})) created_.push_back(name);
    Ip({"-n", name, "link", "set", "lo", "up"});
}

// Joins a host to a bridge by a veth pair with one end in each namespace. The bridge namespace
// must already hold br0. Far-end names need to differ only on one bridge, so several switches can
// each have a port called tool.
void NamespaceLan::AddLink(const std::string& host, const std::string& interfaceName,
                           const std::string& bridgeHost, const std::string& port,
                           const std::string& address) {
    Ip({"-n", host, "link", "add", interfaceName, "type", "veth", "peer", "name", port, "netns",
        bridgeHost});
    Ip({"-n", bridgeHost, "link", "set", port, "master", "br0", "up"});
    Ip({"-n", host, "addr", "add", address + "/24", "dev", interfaceName});
    Ip({"-n", host, "link", "set", interfaceName, "up"});
}

void NamespaceLan::AddHost(const std::string& name, const std::string& port,
                           const std::string& address, const std::string& bridgeHost) {
    AddNamespace(name);
    AddLink(name, "eth0", bridgeHost, port, address);
}

// A second LAN, 198.18.1.0/24, of the tool host's eth1 and a router that forwards nothing: it
// has no route beyond its own LAN, so it answers anything else at once with an ICMP error.
void NamespaceLan::AddOtherLan() {
    const std::string router = base_ + "-router";
    AddNamespace(router);
    Ip({"-n", tool_, "link", "add", "eth1", "type", "veth", "peer", "name", "eth0", "netns",
        router});
    Ip({"-n", router, "addr", "add", "198.18.1.254/24", "dev", "eth0"});
    Ip({"-n", router, "link", "set", "eth0", "up"});
    // Without forwarding the kernel would drop foreign packets silently; with it and no route it
    // answers that the network is unreachable. The redirection needs a shell inside the namespace,
    // because /proc/sys/net shows the settings of the network namespace of the process that opens
    // it.
    Ip({"netns", "exec", router, "sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"});
    Ip({"-n", tool_, "addr", "add", std::string(kToolAddressOnOtherLan) + "/24", "dev", "eth1"});
    Ip({"-n", tool_, "link", "set", "eth1", "up"});
    // The gateway must be reachable when the route is added, so eth1 needs its address and has to
    // be up first.
    Ip({"-n", tool_, "route", "add", "default", "via", "198.18.1.254", "dev", "eth1"});
}

// An nftables table in the tool host alone; it goes with the namespace.
void NamespaceLan::DropSessionPackets(int percent) {
    const std::vector<std::string> nft = {"netns", "exec", tool_, "nft"};
    const auto run = [&](std::vector<std::string> words) {
        words.insert(words.begin(), nft.begin(), nft.end());
        return Ip(words);
    };
    const std::string share = std::to_string(percent);
    run({"add", "table", "inet", "loss"});
    run({"add", "chain", "inet", "loss", "in", "{ type filter hook input priority 0; }"});
    run({"add", "chain", "inet", "loss", "out", "{ type filter hook output priority 0; }"});
    // numgen random mod 100 draws 0 to 99, so with a share of 5 the draws 0 to 4 match, 5 in 100.
    // Answers come in from port 80 and requests go out to it, each with a draw of its own, so both
    // get through in about 0.95 x 0.95, or 90 of 100 cases. The counter follows the match and so
    // counts just the dropped packets.
    run({"add", "rule", "inet", "loss", "in", "tcp", "sport", "80", "numgen", "random", "mod",
         "100", "<", share, "counter", "drop"});
    run({"add", "rule", "inet", "loss", "out", "tcp", "dport", "80", "numgen", "random", "mod",
         "100", "<", share, "counter", "drop"});
}

// Adds up the numbers that follow the word packets in the nft listing: 12 in one rule and 8 in the
// other give 20. Without the loss table nft fails, so a LAN built without loss gives -1, not 0.
long NamespaceLan::DroppedSessionPackets() const {
    std::string listing;
    if (Subprocess::Run({"ip", "netns", "exec", tool_, "nft", "list", "table", "inet", "loss"},
                        &listing) != 0) {
        return -1;
    }
    long dropped = 0;
    std::istringstream words(listing);
    std::string word;
    while (words >> word) {
        long packets = 0;
        if (word == "packets" && words >> packets) dropped += packets;
    }
    return dropped;
}

// Works from the middle outwards: a switch has its bridge before a host is linked to it, and the
// tool host has eth0 before routes and further ports are added. A refused layout returns before
// anything is made, so the destructor then has nothing to remove.
NamespaceLan::NamespaceLan(const std::string& prefix, const LanLayout& layout) {
    // The pid first, for RemoveLeftovers; then a count, so that one process may hold several.
    static int built = 0;
    base_ = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++built);
    if (layout.lans < 2 || layout.lans > 8) {
        error_ = "a tool host has a port on 2 to 8 LANs, not " + std::to_string(layout.lans);
        return;
    }
    if (layout.devices < 0 || layout.devices > kMostDevices) {
        error_ = "a LAN holds 0 to " + std::to_string(kMostDevices) + " devices, not " +
                 std::to_string(layout.devices);
        return;
    }
    switch_ = base_ + "-switch";
    tool_ = base_ + "-tool";
    if (Ip({"netns", "add", switch_})) created_.push_back(switch_);
    Ip({"-n", switch_, "link", "add", "br0", "type", "bridge"});
    Ip({"-n", switch_, "link", "set", "br0", "up"});
    AddHost(tool_, "tool", kToolAddress, switch_);
    // The switch answers at .254 as a router with nowhere to send anything, so traffic for any
    // other network (a resolver, the factory default address) is refused at once with an ICMP
    // error instead of waiting out timeouts, and never leaves the LAN.
    Ip({"-n", switch_, "addr", "add", "198.18.0.254/24", "dev", "br0"});
    Ip({"netns", "exec", switch_, "sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"});
    switch (layout.route) {
        case ToolRoute::ThroughDeviceLan:
            // Gives 255.255.255.255 a way out into the bridge, where every device hears it.
            Ip({"-n", tool_, "route", "add", "default", "via", "198.18.0.254"});
            break;
        case ToolRoute::None:
            break;
        case ToolRoute::ThroughOtherLan:
            AddOtherLan();
            break;
    }
    // This port is called eth1, as is the one AddOtherLan makes, so the setting goes with the
    // other two routes.
    if (layout.ports == ToolPorts::TwoOnOneLan) {
        AddLink(tool_, "eth1", switch_, "tool2", kToolSecondPortAddress);
        toolPorts_ = 2;
    } else if (layout.ports == ToolPorts::PortPerLan) {
        for (int lan = 2; lan <= layout.lans; ++lan) {
            otherSwitches_.push_back(base_ + "-switch" + std::to_string(lan));
            AddNamespace(otherSwitches_.back());
            Ip({"-n", otherSwitches_.back(), "link", "add", "br0", "type", "bridge"});
            Ip({"-n", otherSwitches_.back(), "link", "set", "br0", "up"});
            AddLink(tool_, "eth" + std::to_string(lan - 1), otherSwitches_.back(), "tool",
                    "198.18.0." + std::to_string(lan));
        }
        // AddToolPort counts on from here: with 3 LANs, which take eth0 to eth2, the next port is
        // eth3.
        toolPorts_ = layout.lans;
    }
    if (layout.ports != ToolPorts::One) {
        // Answers to eth1's address may come in through eth0 and the other way round.
        Ip({"netns", "exec", tool_, "sh", "-c",
            "for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 > $f; done"});
    }
    if (layout.sessionLossPercent > 0) DropSessionPackets(layout.sessionLossPercent);
    for (int device = 1; device <= layout.devices; ++device) {
        devices_.push_back(base_ + "-dev" + std::to_string(device));
        const bool shared = device > 1 && device > layout.devices - layout.devicesAtFirstAddress;
        AddHost(devices_.back(), "dev" + std::to_string(device), DeviceAddress(shared ? 1 : device),
                switch_);
    }
    // otherSwitches_ is empty unless the layout is PortPerLan. With 3 devices, 3 LANs and 2
    // devices on each further LAN, numbers 4 and 5 are lan2dev1 and lan2dev2, and 6 and 7 are
    // lan3dev1 and lan3dev2.
    for (std::size_t lan = 0; lan < otherSwitches_.size(); ++lan) {
        for (int device = 1; device <= layout.devicesOnOtherLans; ++device) {
            devices_.push_back(base_ + "-lan" + std::to_string(lan + 2) + "dev" +
                               std::to_string(device));
            AddHost(devices_.back(), "dev" + std::to_string(device), DeviceAddress(device),
                    otherSwitches_[lan]);
        }
    }
}

int NamespaceLan::AddDevice(int lan, const std::string& address) {
    if (lan < 1 || lan > static_cast<int>(otherSwitches_.size()) + 1) {
        error_ = "no LAN " + std::to_string(lan);
        return 0;
    }
    // One past the last number: after 3 devices this is 4, and the switch port is dev4. It is
    // higher than the number in any existing device port's name, so that name is free on whichever
    // bridge is chosen.
    const int device = static_cast<int>(devices_.size()) + 1;
    devices_.push_back(base_ + "-extra" + std::to_string(device));
    AddHost(devices_.back(), "dev" + std::to_string(device), address,
            lan == 1 ? switch_ : otherSwitches_[static_cast<std::size_t>(lan - 2)]);
    return Ok() ? device : 0;
}

std::string NamespaceLan::ToolPortMac(const std::string& port) const {
    std::string listing;
    if (Subprocess::Run({"ip", "-n", tool_, "-o", "link", "show", port}, &listing) != 0) return {};
    std::istringstream words(listing);
    std::string word;
    while (words >> word) {
        std::string mac;
        if (word == "link/ether" && words >> mac) return mac;
    }
    return {};
}

// Writes a permanent neighbour entry into the device for each IPv4 address of the tool host but
// loopback's. Such entries do not expire and are not checked again, so no ARP request is needed
// for them. Tool ports added later are not covered.
bool NamespaceLan::NeverAsks(int device) {
    std::string addresses;
    if (Subprocess::Run({"ip", "-n", tool_, "-o", "-4", "addr", "show"}, &addresses) != 0) {
        return false;
    }
    std::istringstream lines(addresses);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string index;
        std::string port;
        std::string family;
        std::string address;
        words >> index >> port >> family >> address;
        if (port == "lo" || family != "inet") continue;
        const std::string mac = ToolPortMac(port);
        if (mac.empty() || !Ip({"-n", DeviceNamespace(device), "neigh", "replace",
                                address.substr(0, address.find('/')), "lladdr", mac, "dev", "eth0",
                                "nud", "permanent"})) {
            return false;
        }
    }
    return true;
}

bool NamespaceLan::Unplug(int device) {
    return Ip({"-n", DeviceNamespace(device), "link", "set", "eth0", "down"});
}

bool NamespaceLan::Plug(int device) {
    return Ip({"-n", DeviceNamespace(device), "link", "set", "eth0", "up"});
}

bool NamespaceLan::SetDeviceMac(int device, const std::string& mac) {
    return Ip({"-n", DeviceNamespace(device), "link", "set", "eth0", "address", mac});
}

// A stale entry is used at once and checked only afterwards, so the first packets go to the given
// mac even when the device at that address has another.
bool NamespaceLan::HoldsOldEntry(const std::string& port, const std::string& address,
                                 const std::string& mac) {
    return Ip(
        {"-n", tool_, "neigh", "replace", address, "lladdr", mac, "dev", port, "nud", "stale"});
}

// The name is taken before the counter moves, the far end and the address after it: with one port
// so far that gives eth1, tool2 and 198.18.0.2. The counter stays raised when a step fails, so no
// number is handed out twice.
std::string NamespaceLan::AddToolPort(int lan) {
    if (lan < 1 || lan > static_cast<int>(otherSwitches_.size()) + 1) {
        error_ = "no LAN " + std::to_string(lan);
        return {};
    }
    const std::string name = "eth" + std::to_string(toolPorts_);
    ++toolPorts_;
    AddLink(tool_, name, lan == 1 ? switch_ : otherSwitches_[static_cast<std::size_t>(lan - 2)],
            "tool" + std::to_string(toolPorts_), "198.18.0." + std::to_string(toolPorts_));
    // rp_filter is kept per interface, and this interface did not exist when the constructor ran.
    Ip({"netns", "exec", tool_, "sh", "-c",
        "echo 0 > /proc/sys/net/ipv4/conf/" + name + "/rp_filter"});
    return Ok() ? name : std::string();
}

namespace {

// 1 for eth1, ...; 0 for a name that is not a further port.
std::size_t FurtherPortNumber(const std::string& port) {
    if (port.rfind("eth", 0) != 0 || port.size() < 4) return 0;
    return static_cast<std::size_t>(std::atoi(port.c_str() + 3));
}

}  // namespace

// Deleting one end of a veth pair deletes the other as well, which frees the name tool in the
// switch for RestoreToolPort.
bool NamespaceLan::RemoveToolPort(const std::string& port) {
    return Ip({"-n", tool_, "link", "del", port});
}

// Finds LAN and address from the name by the constructor's rule: eth2 is number 2, on
// otherSwitches_[1] at 198.18.0.3. Ports made by AddToolPort are refused, since their numbers lie
// beyond the last further switch.
bool NamespaceLan::RestoreToolPort(const std::string& port) {
    const std::size_t number = FurtherPortNumber(port);
    if (number == 0 || number > otherSwitches_.size()) {
        error_ = "no further port " + port;
        return false;
    }
    AddLink(tool_, port, otherSwitches_[number - 1], "tool",
            "198.18.0." + std::to_string(number + 1));
    Ip({"netns", "exec", tool_, "sh", "-c",
        "echo 0 > /proc/sys/net/ipv4/conf/" + port + "/rp_filter"});
    return Ok();
}

// Takes down the switch's end of the pair, so the tool host's end loses its carrier but is still
// set up.
bool NamespaceLan::SetToolPortLink(const std::string& port, bool link) {
    const std::size_t number = FurtherPortNumber(port);
    if (number == 0 || number > otherSwitches_.size()) {
        error_ = "no further port " + port;
        return false;
    }
    return Ip({"-n", otherSwitches_[number - 1], "link", "set", "tool", link ? "up" : "down"});
}

bool NamespaceLan::InToolHost(const std::string& command) {
    return Ip({"netns", "exec", tool_, "sh", "-c", command});
}

// Newest first, and only what created_ holds. Bridges and veth pairs go with their namespaces.
NamespaceLan::~NamespaceLan() {
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) Remove(*it);
}

}  // namespace zubrel::e2e
