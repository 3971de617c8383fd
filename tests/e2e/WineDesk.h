// A Windows program with a window under Wine inside a namespace LAN's tool host: a virtual X
// display and the prefix's wineserver there, the program driven through the X server (xdotool)
// and read back by the test's probe, a small Windows program in the same Wine session that
// names a control's text and centre.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Subprocess.h"
#include "WineInNamespace.h"
#include "support/TempDir.h"

namespace zubrel::e2e {

class WineDesk {
public:
    // Empty when `program` and `probe` can run on a desk here, else the one-line reason.
    static std::string WhyUnavailable(const std::string& program, const std::string& probe);

    // Starts the display and the server in `toolNamespace`, the probe's "ready" bringing Wine's
    // services up; their logs go into `folder` (xvfb.log, wineserver.log).
    WineDesk(std::string toolNamespace, std::string prefix, std::string probe,
             const testing::TempDir& folder);
    ~WineDesk();
    WineDesk(const WineDesk&) = delete;
    WineDesk& operator=(const WineDesk&) = delete;

    bool Started() const { return server_->Started(); }

    // Starts `program` with its arguments, its output into the folder's `log`, after checking
    // where the prefix's server runs.
    bool StartProgram(const std::vector<std::string>& program, const std::string& log);
    // What the display, the server and the program logged, for a failure's message.
    std::string Logs() const;

    // The command that runs `program` under Wine in the tool host, on the display.
    std::vector<std::string> Wine(const std::vector<std::string>& program) const;
    // Runs the probe with `arguments`; its exit status, what it printed into `output`.
    int AskProbe(const std::vector<std::string>& arguments, std::string* output = nullptr) const;
    // Runs xdotool on the display; its exit status, what it printed into `output`.
    int X(const std::vector<std::string>& arguments, std::string* output = nullptr) const;
    // A left click in the middle of the control the probe knows as `control`.
    void Click(const std::string& control) const;

private:
    std::string toolNamespace_;
    std::string prefix_;
    std::string probe_;
    const testing::TempDir& folder_;
    std::string display_;
    std::string programLog_;
    Subprocess xvfb_;
    std::unique_ptr<WineServerInNamespace> server_;
    Subprocess program_;
};

}  // namespace zubrel::e2e
