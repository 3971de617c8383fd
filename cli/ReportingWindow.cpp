// Texts and accepted bytes of one device's session, passed on to the report.
#include "cli/ReportingWindow.h"

#include <algorithm>

namespace zubrel::cli {

void ReportingWindow::SetFieldText(WindowField field, const std::string& text) {
    if (field != WindowField::Status) return;
    status_ = text;
    if (report_ != nullptr) report_->Status(unit_, text);
}

void ReportingWindow::NoteAcceptedBytes(std::int32_t bytes) {
    if (report_ == nullptr) return;
    report_->Progress(unit_, std::clamp(bytes, 0, total_), total_);
}

}  // namespace zubrel::cli
