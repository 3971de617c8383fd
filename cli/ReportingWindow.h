// The command line's stand-in for the main window: one per device session (or one for a
// discovery, reporting nothing). What the link would show in the status line and on the
// progress bar goes to the report instead.
#pragma once

#include <string>

#include "cli/Report.h"
#include "devicelink/MainWindowOps.h"

namespace zubrel::cli {

class ReportingWindow final : public MainWindowOps {
public:
    // `unit` names the device in the report; without a report nothing is reported (a
    // discovery, whose texts the caller reads from LastStatus()).
    ReportingWindow(Report* report, UnitName unit, std::int32_t total)
        : report_(report), unit_(std::move(unit)), total_(total) {}

    void SetFieldText(WindowField field, const std::string& text) override;
    void SetProgressRange(std::int32_t /*lower*/, std::int32_t /*upper*/) override {}
    void SetProgressPos(std::int32_t /*position*/) override {}
    void PumpPendingMessages() override {}
    // Progress counts what the device accepted, not what went out.
    void NoteAcceptedBytes(std::int32_t bytes) override;

    const std::string& LastStatus() const { return status_; }

private:
    Report* report_;
    UnitName unit_;
    std::int32_t total_;
    std::string status_;
};

}  // namespace zubrel::cli
