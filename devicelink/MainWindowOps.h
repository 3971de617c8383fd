// What the device link needs of the main window: its three text fields, its progress bar and a
// way to let the window work while a long command runs. Tests drive the device link with a
// stand-in window; the real main window implements this.
#pragma once

#include <cstdint>
#include <string>

namespace zubrel {

// The main window's three text fields; each window knows which of its controls shows which.
enum class WindowField { Status, AddressLine, VersionLine };

class MainWindowOps {
public:
    virtual ~MainWindowOps() = default;

    // Replaces the whole text of the status line, the address line or the version line.
    virtual void SetFieldText(WindowField field, const std::string& text) = 0;
    virtual void SetProgressRange(std::int32_t lower, std::int32_t upper) = 0;
    // A position outside the range shows as the nearer bound.
    virtual void SetProgressPos(std::int32_t position) = 0;
    // Repaints, then handles every queued window event (clicks and keys included) until the
    // queue is empty.
    virtual void PumpPendingMessages() = 0;
    // The device has accepted the payload's first `bytes` bytes. The main window shows the bar
    // by the block sent and takes no note of this; a report of progress counts by it.
    virtual void NoteAcceptedBytes(std::int32_t /*bytes*/) {}
    // The block at `address` (as "Now Programming Address" names it) is being sent. The main
    // window shows the status text instead; a station draws the number.
    virtual void NoteBlockAddress(std::int32_t /*address*/) {}
};

}  // namespace zubrel
