// The stopwatches: each call adds its own duration, nothing else changes.
#include "TimedLink.h"

namespace zubrel::bench {

namespace {

// The duration is added in a destructor, so the call's own result can be returned directly, void
// included, and the time is counted even when the call throws. The total grows with each use and
// is not reset here.
template <typename Call>
auto Timed(Clock::duration& total, Call call) {
    const auto start = Clock::now();
    struct Add {
        Clock::duration& total;
        Clock::time_point start;
        ~Add() { total += Clock::now() - start; }
    } add{total, start};
    return call();
}

}  // namespace

void TimedWindow::SetFieldText(WindowField field, const std::string& text) {
    if (field == WindowField::Status) {
        lastStatus = text;
        // Both moments are taken before the text is passed on, so the time spent showing the login
        // text lies inside the span and the time showing the success text lies outside it.
        if (text == "Waiting for Login...") loginAt = Clock::now();
        if (text == "Succeed !!") succeedAt = Clock::now();
    }
    // Without an inner window the status and the two moments above are still recorded, while the
    // durations stay at zero.
    if (inner_ == nullptr) return;
    const auto start = Clock::now();
    inner_->SetFieldText(field, text);
    fieldTextTime += Clock::now() - start;
    windowTime += Clock::now() - start;
}

void TimedWindow::SetProgressRange(std::int32_t lower, std::int32_t upper) {
    // Counted in windowTime alone, so that total can exceed the sum of the three by-operation
    // figures.
    if (inner_ != nullptr) Timed(windowTime, [&] { inner_->SetProgressRange(lower, upper); });
}

void TimedWindow::SetProgressPos(std::int32_t position) {
    if (inner_ == nullptr) return;
    const auto start = Clock::now();
    inner_->SetProgressPos(position);
    progressTime += Clock::now() - start;
    windowTime += Clock::now() - start;
}

void TimedWindow::PumpPendingMessages() {
    if (inner_ == nullptr) return;
    const auto start = Clock::now();
    inner_->PumpPendingMessages();
    pumpTime += Clock::now() - start;
    windowTime += Clock::now() - start;
}

int TimedStreamSocket::Send(const std::uint8_t* data, std::size_t size) {
    return Timed(sendTime, [&] { return inner_.Send(data, size); });
}

int TimedStreamSocket::Receive(std::uint8_t* buffer, std::size_t limit) {
    return Timed(receiveTime, [&] { return inner_.Receive(buffer, limit); });
}

}  // namespace zubrel::bench
