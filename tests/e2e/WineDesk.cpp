/*
 * Runs a virtual X display, one Wine prefix's server and a windowed program in a single network
 * namespace, and drives that window from outside. The constructor brings up the display and then
 * the server, because the server's first program already needs the display. After that, commands
 * go out as child processes entered through "ip netns exec": xdotool for input, the probe under
 * Wine for reading back. A click joins the two, taking its position from the probe and handing it
 * to xdotool.
 */
#include "WineDesk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <utility>

#include "NamespaceLan.h"

namespace zubrel::e2e {

std::string WineDesk::WhyUnavailable(const std::string& program, const std::string& probe) {
    for (const std::string& file : {program, probe}) {
        if (::access(file.c_str(), R_OK) != 0) return file + " is missing";
    }
    for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/Xvfb"}) {
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing";
    }
    if (::access(WineServerInNamespace::Wine().c_str(), X_OK) != 0) {
        return WineServerInNamespace::Wine() + " is missing (Debian: wine64)";
    }
    return NamespaceLan::WhyUnavailable();
}

// The display number stays within 100 to 499: process 12345 gets 100 + 345, so ":445". The folder
// is kept by reference and must outlive the desk.
WineDesk::WineDesk(std::string toolNamespace, std::string prefix, std::string probe,
                   const testing::TempDir& folder)
    : toolNamespace_(std::move(toolNamespace)),
      prefix_(std::move(prefix)),
      probe_(std::move(probe)),
      folder_(folder),
      display_(":" + std::to_string(100 + ::getpid() % 400)) {
    xvfb_.Start({"ip", "netns", "exec", toolNamespace_, "Xvfb", display_, "-screen", "0",
                 "1024x768x24", "-nolisten", "tcp"},
                folder_.File("xvfb.log"));
    // Xvfb takes connections only some time after its start, so a harmless xdotool query is
    // repeated until it succeeds, with at most 100 pauses of 50 ms.
    for (int tries = 0; tries < 100 && X({"getmouselocation"}) != 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server_ = std::make_unique<WineServerInNamespace>(
        prefix_, toolNamespace_, folder_.File("wineserver.log"),
        std::vector<std::string>{probe_, "ready"}, std::vector<std::string>{"DISPLAY=" + display_});
}

WineDesk::~WineDesk() {
    // Users go before what they use: the program, then the server, and last the display.
    program_.Stop();
    server_.reset();
    xvfb_.Stop();
}

bool WineDesk::StartProgram(const std::vector<std::string>& program, const std::string& log) {
    int inside = 0;
    const std::vector<std::string> outside = server_->ServersOutside(&inside);
    EXPECT_TRUE(outside.empty()) << "a wineserver of the prefix runs outside the tool host";
    EXPECT_EQ(inside, 1) << "the tool host's wineserver is not running";
    // The expectations above record a failure but do not return; this line keeps the program from
    // starting on a server in the wrong namespace.
    if (!outside.empty() || inside != 1) return false;
    programLog_ = log;
    return program_.Start(Wine(program), folder_.File(log));
}

std::string WineDesk::Logs() const {
    std::string logs;
    for (const std::string& name :
         {std::string("xvfb.log"), std::string("wineserver.log"), programLog_}) {
        // The program's log has no name until StartProgram passes its checks.
        if (name.empty()) continue;
        logs += "--- " + name + "\n" + ReadText(folder_.File(name));
    }
    return logs;
}

std::vector<std::string> WineDesk::Wine(const std::vector<std::string>& program) const {
    std::vector<std::string> argv = {"ip",
                                     "netns",
                                     "exec",
                                     toolNamespace_,
                                     "env",
                                     "WINEPREFIX=" + prefix_,
                                     "WINEDEBUG=-all",
                                     "DISPLAY=" + display_,
                                     WineServerInNamespace::Wine()};
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

int WineDesk::AskProbe(const std::vector<std::string>& arguments, std::string* output) const {
    std::vector<std::string> program = {probe_};
    program.insert(program.end(), arguments.begin(), arguments.end());
    return Subprocess::Run(Wine(program), output);
}

int WineDesk::X(const std::vector<std::string>& arguments, std::string* output) const {
    std::vector<std::string> argv = {
        "ip", "netns", "exec", toolNamespace_, "env", "DISPLAY=" + display_, "xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Subprocess::Run(argv, output);
}

void WineDesk::Click(const std::string& control) const {
    std::string where;
    ASSERT_EQ(AskProbe({"center", control}, &where), 0) << control;
    std::istringstream in(where);
    int x = 0;
    int y = 0;
    in >> x >> y;
    // With --sync the pointer arrives before the button is pressed. A probe answer of "412 300"
    // becomes "mousemove --sync 412 300 click 1".
    ASSERT_EQ(X({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}), 0);
}

}  // namespace zubrel::e2e
