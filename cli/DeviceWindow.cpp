// Block offsets start after the 16-byte header; the block at `position` has been sent when the
// link moves the bar there.
#include "cli/DeviceWindow.h"

#include <algorithm>

#include "image/ImageState.h"

namespace zubrel::cli {

void DeviceWindow::SetFieldText(int controlId, const std::string& text) {
    if (controlId != IDC_STATUS) return;
    status_ = text;
    if (report_ != nullptr && !address_.empty()) report_->Status(address_, text);
}

void DeviceWindow::SetProgressPos(std::int32_t position) {
    if (report_ == nullptr || address_.empty()) return;
    const std::int32_t sent =
        std::clamp(position - image::kHeaderSize + image::kBlockSize, 0, total_);
    report_->Progress(address_, sent, total_);
}

}  // namespace zubrel::cli
