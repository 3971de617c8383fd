// Wine inside a namespace LAN's tool host, for the end-to-end tests of the Windows programs.
// Wine makes a program's sockets in its wineserver, which the programs of one prefix share and
// which outlives them for a while: a server started outside the tool host would put the sockets
// on this machine's own network. So every LAN gets a server of its own, started inside the tool
// host after any earlier one is stopped, and every run first checks that no server of the prefix
// runs in any other namespace.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Subprocess.h"

namespace zubrel::e2e {

inline std::string Setting(const char* name, const std::string& fallback = {}) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// Wine's drive Z: is the root of this machine's file system.
inline std::string WindowsPath(const std::string& path) {
    std::string windows = "Z:" + path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string NetworkNamespaceOf(const std::string& nsPath) {
    struct stat status {};
    return ::stat(nsPath.c_str(), &status) == 0 ? std::to_string(status.st_ino) : std::string();
}

// The wineserver of one prefix, kept running inside one network namespace while a LAN lasts.
class WineServerInNamespace {
public:
    // `firstRun` is the program (and its arguments) that brings the services up; `environment`
    // holds further variables for it, such as the X display of a window program.
    WineServerInNamespace(std::string prefix, std::string netns, const std::string& logPath,
                          std::vector<std::string> firstRun = {},
                          std::vector<std::string> environment = {})
        : prefix_(std::move(prefix)), netns_(std::move(netns)) {
        if (firstRun.empty()) firstRun = {Setting("ZUBREL32_WINDOWS_FLASH"), "--version"};
        StopEveryServer();
        started_ = server_.Start({"ip", "netns", "exec", netns_, "env", "WINEPREFIX=" + prefix_,
                                  "WINEDEBUG=-all", Wineserver(), "-f", "-p"},
                                 logPath);
        // Until it has made its folder, a program would start a server of its own.
        int inside = 0;
        for (int tries = 0; started_ && tries < 100 && inside == 0; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ServersOutside(&inside);
        }
        started_ = started_ && inside == 1;
        // The first program brings up Wine's own services, which stay with the server and keep
        // that program's standard streams open: a run whose output is read to its end must not
        // be the one.
        std::vector<std::string> argv = {
            "ip", "netns", "exec", netns_, "env", "WINEPREFIX=" + prefix_, "WINEDEBUG=-all"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(Wine());
        argv.insert(argv.end(), firstRun.begin(), firstRun.end());
        started_ = started_ && Subprocess::Run(argv) == 0;
    }
    ~WineServerInNamespace() {
        StopEveryServer();
        server_.Stop();
    }
    WineServerInNamespace(const WineServerInNamespace&) = delete;
    WineServerInNamespace& operator=(const WineServerInNamespace&) = delete;

    bool Started() const { return started_; }

    static std::string Wine() { return Setting("ZUBREL32_WINE", "/usr/lib/wine/wine64"); }
    static std::string Wineserver() {
        return Setting("ZUBREL32_WINESERVER", "/usr/lib/wine/wineserver");
    }

    // The pids of the prefix's servers running in another network namespace than ours, and of
    // ours; a server works in a folder named after the prefix's device and inode.
    std::vector<std::string> ServersOutside(int* inside) const {
        struct stat status {};
        std::vector<std::string> outside;
        *inside = 0;
        if (::stat(prefix_.c_str(), &status) != 0) return outside;
        std::ostringstream folder;
        folder << "/server-" << std::hex << status.st_dev << "-" << status.st_ino;
        const std::string ours = NetworkNamespaceOf("/run/netns/" + netns_);
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (ReadText("/proc/" + pid + "/comm").rfind("wineserver", 0) != 0) continue;
            std::error_code error;
            const std::string cwd =
                std::filesystem::read_symlink("/proc/" + pid + "/cwd", error).string();
            if (error || cwd.size() < folder.str().size() ||
                cwd.compare(cwd.size() - folder.str().size(), std::string::npos, folder.str()) !=
                    0) {
                continue;
            }
            if (NetworkNamespaceOf("/proc/" + pid + "/ns/net") == ours) {
                ++*inside;
            } else {
                outside.push_back(pid);
            }
        }
        return outside;
    }

private:
    // "wineserver -k" ends the prefix's server wherever it runs; -w waits until it has gone.
    void StopEveryServer() const {
        const std::vector<std::string> env = {"env", "WINEPREFIX=" + prefix_, "WINEDEBUG=-all"};
        for (const char* option : {"-k", "-w"}) {
            std::vector<std::string> argv = env;
            argv.push_back(Wineserver());
            argv.emplace_back(option);
            Subprocess::Run(argv);
        }
    }

    std::string prefix_;
    std::string netns_;
    Subprocess server_;
    bool started_ = false;
};

}  // namespace zubrel::e2e
