// Builds the namespace LAN with `ip`. The veth pairs are created straight inside their
// namespaces, so no interface ever appears in the machine's own namespace.
#include "NamespaceLan.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "Subprocess.h"

namespace zubrel::e2e {

std::string NamespaceLan::WhyUnavailable() {
    if (::geteuid() != 0) return "needs root to create network namespaces";
    std::string output;
    if (Subprocess::Run({"ip", "netns", "list"}, &output) != 0) {
        return "the ip command (iproute2) cannot list network namespaces";
    }
    return {};
}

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
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
        Remove(name);
    }
}

void NamespaceLan::Remove(const std::string& name) {
    // A simulator still running inside keeps the namespace alive after its name is gone.
    std::string pids;
    Subprocess::Run({"ip", "netns", "pids", name}, &pids);
    std::istringstream list(pids);
    long pid = 0;
    while (list >> pid) {
        if (pid > 0 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    Subprocess::Run({"ip", "netns", "del", name});
}

bool NamespaceLan::Ip(const std::vector<std::string>& arguments) {
    if (!error_.empty()) return false;
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string output;
    if (Subprocess::Run(argv, &output) == 0) return true;
    error_ = "failed:";
    for (const std::string& a : argv) error_ += " " + a;
    error_ += ": " + output;
    while (!error_.empty() && error_.back() == '\n') error_.pop_back();
    return false;
}

void NamespaceLan::AddHost(const std::string& name, const std::string& port,
                           const std::string& address) {
    if (Ip({"netns", "add", name})) created_.push_back(name);
    Ip({"-n", name, "link", "add", "eth0", "type", "veth", "peer", "name", port, "netns", switch_});
    Ip({"-n", switch_, "link", "set", port, "master", "br0", "up"});
    Ip({"-n", name, "addr", "add", address + "/24", "dev", "eth0"});
    Ip({"-n", name, "link", "set", "lo", "up"});
    Ip({"-n", name, "link", "set", "eth0", "up"});
}

NamespaceLan::NamespaceLan(const std::string& prefix, int devices) {
    base_ = prefix + "-" + std::to_string(::getpid());
    switch_ = base_ + "-switch";
    tool_ = base_ + "-tool";
    if (Ip({"netns", "add", switch_})) created_.push_back(switch_);
    Ip({"-n", switch_, "link", "add", "br0", "type", "bridge"});
    Ip({"-n", switch_, "link", "set", "br0", "up"});
    AddHost(tool_, "tool", kToolAddress);
    // The default route gives 255.255.255.255 a way out into the bridge. The switch answers
    // at .254 as a router with nowhere to send anything, so traffic for any other network
    // (a resolver, the factory default address) is refused at once with an ICMP error instead
    // of waiting out timeouts, and never leaves the LAN.
    Ip({"-n", switch_, "addr", "add", "198.18.0.254/24", "dev", "br0"});
    Ip({"netns", "exec", switch_, "sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"});
    Ip({"-n", tool_, "route", "add", "default", "via", "198.18.0.254"});
    for (int device = 1; device <= devices; ++device) {
        devices_.push_back(base_ + "-dev" + std::to_string(device));
        AddHost(devices_.back(), "dev" + std::to_string(device), DeviceAddress(device));
    }
}

NamespaceLan::~NamespaceLan() {
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) Remove(*it);
}

}  // namespace zubrel::e2e
