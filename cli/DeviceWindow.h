// The command line's stand-in for the main window, one per device: what the link would show
// in the status line and on the progress bar goes to the report instead.
#pragma once

#include <string>

#include "cli/Report.h"
#include "devicelink/MainWindowOps.h"

namespace zubrel::cli {

class DeviceWindow final : public MainWindowOps {
public:
    // `address` names the device in the report; an empty address reports nothing (the
    // discovery, whose texts the caller reads from LastStatus()).
    DeviceWindow(Report* report, std::string address, std::int32_t total)
        : report_(report), address_(std::move(address)), total_(total) {}

    void SetFieldText(int controlId, const std::string& text) override;
    void SetProgressRange(std::int32_t /*lower*/, std::int32_t /*upper*/) override {}
    // The bar stands at the offset of the block that has just gone out.
    void SetProgressPos(std::int32_t position) override;
    void PumpPendingMessages() override {}

    const std::string& LastStatus() const { return status_; }

private:
    Report* report_;
    std::string address_;
    std::int32_t total_;
    std::string status_;
};

}  // namespace zubrel::cli
