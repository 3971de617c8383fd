// A private LAN of network namespaces for the end-to-end tests and the benchmark: a tool host
// (198.18.0.1/24) and up to three device hosts (198.18.0.11-13) joined by a bridge in a switch
// namespace. The tool host's default route points into the bridge, so a broadcast to
// 255.255.255.255 reaches every device host and nothing leaves the machine.
//
// Names are "<prefix>-<pid>-<role>"; the destructor removes every namespace it made, and
// RemoveLeftovers() removes those of earlier runs whose process is gone.
#pragma once

#include <string>
#include <vector>

namespace zubrel::e2e {

class NamespaceLan {
public:
    static constexpr const char* kToolAddress = "198.18.0.1";
    static std::string DeviceAddress(int device) {  // device 1..3
        return "198.18.0.1" + std::to_string(device);
    }

    // Empty when this process may build namespaces, else the one-line reason it may not.
    static std::string WhyUnavailable();
    // Removes namespaces "<prefix>-<pid>-*" whose pid no longer runs, with any process in them.
    static void RemoveLeftovers(const std::string& prefix);

    NamespaceLan(const std::string& prefix, int devices);
    ~NamespaceLan();
    NamespaceLan(const NamespaceLan&) = delete;
    NamespaceLan& operator=(const NamespaceLan&) = delete;

    // False, with the failing command in Error(), when the LAN could not be built.
    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

    const std::string& ToolNamespace() const { return tool_; }
    const std::string& DeviceNamespace(int device) const { return devices_.at(device - 1); }
    int Devices() const { return static_cast<int>(devices_.size()); }

private:
    bool Ip(const std::vector<std::string>& arguments);
    void AddHost(const std::string& name, const std::string& port, const std::string& address);
    static void Remove(const std::string& name);

    std::string base_;
    std::string switch_;
    std::string tool_;
    std::vector<std::string> devices_;
    std::vector<std::string> created_;
    std::string error_;
};

}  // namespace zubrel::e2e
