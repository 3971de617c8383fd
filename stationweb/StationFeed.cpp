// The feed's thread: events in, frames out, the status checked while a page watches.
#include "stationweb/StationFeed.h"

#include <chrono>

#include "stationweb/StationApi.h"

namespace zubrel::stationweb {

namespace {

// Ten looks a second at most: a change reaches the page within about 100 ms, and an idle
// station with a page open costs next to nothing.
constexpr auto kLookEvery = std::chrono::milliseconds(100);

}  // namespace

// The callbacks are stored before the thread exists, so Publish reads them without the lock.
void StationFeed::Start(std::function<std::string()> statusFrame, std::function<void()> woken) {
    statusFrame_ = std::move(statusFrame);
    woken_ = std::move(woken);
    thread_ = std::thread([this] { Publish(); });
}

// Joins the thread, so neither callback runs once this returns; events still queued at that point
// get no frame. A second call finds nothing to join. The caller must not hold a lock that `woken`
// takes, or the join never ends.
void StationFeed::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void StationFeed::Queue(const Json& event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(event);
    }
    wake_.notify_all();
}

void StationFeed::Watch(int change) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        watchers_ += change;
    }
    wake_.notify_all();
}

bool StationFeed::Next(std::uint64_t& cursor, std::string& out, std::size_t limit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // With latest_ 300 and 256 frames kept, oldest is 44: a cursor of 10 moves up to 44, and
    // frames_[0] is frame 45.
    const std::uint64_t oldest = latest_ - frames_.size();  // the number before the first kept
    if (cursor < oldest) cursor = oldest;
    const std::size_t before = out.size();
    // The size is checked before a frame is added, so frames stay whole and the last one may run
    // past `limit`.
    while (cursor < latest_ && out.size() - before < limit) {
        out += frames_[static_cast<std::size_t>(cursor - oldest)];
        ++cursor;
    }
    return out.size() > before;
}

std::uint64_t StationFeed::Latest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

UnitSeconds StationFeed::Seconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seconds_;
}

void StationFeed::Publish() {
    std::string lastStatus;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
        if (watchers_ > 0) {
            // The timeout is the normal way on here: it paces the status check, while an event or
            // Stop ends the wait early.
            wake_.wait_for(lock, kLookEvery, [this] { return done_ || !pending_.empty(); });
        } else {
            wake_.wait(lock, [this] { return done_ || !pending_.empty() || watchers_ > 0; });
            lastStatus.clear();  // a new watcher gets the status at once
        }
        if (done_) break;
        std::vector<Json> events;
        events.swap(pending_);
        const bool watched = watchers_ > 0;
        // Frames are built without the lock, so Queue, Next and Watch don't wait for the status or
        // the JSON.
        lock.unlock();

        std::vector<std::string> frames;
        std::vector<double> seconds;
        for (const Json& event : events) {
            if (event.value("event", "") == "unit") {
                if (const std::optional<double> took = UnitLineSeconds(event)) {
                    seconds.push_back(*took);
                }
            }
            // Without `replace`, dump throws on invalid UTF-8, which would end the process from
            // this thread.
            frames.push_back(
                EventFrame("", event.dump(-1, ' ', false, Json::error_handler_t::replace)));
        }
        if (watched) {
            std::string status = statusFrame_();
            if (status != lastStatus) {
                frames.push_back(status);
                lastStatus = std::move(status);
            }
        }

        lock.lock();
        for (const double took : seconds) seconds_.Add(took);
        for (std::string& frame : frames) {
            bytesKept_ += frame.size();
            frames_.push_back(std::move(frame));
            ++latest_;
            // The newest frame stays even if it alone exceeds kBytesKept.
            while (frames_.size() > 1 &&
                   (frames_.size() > kFramesKept || bytesKept_ > kBytesKept)) {
                bytesKept_ -= frames_.front().size();
                frames_.pop_front();
            }
        }
        if (!frames.empty() && woken_) {
            // `woken_` takes the server's stream lock, and the server calls Next while holding
            // that lock; keeping mutex_ here could deadlock the two.
            lock.unlock();
            woken_();
            lock.lock();
        }
    }
}

}  // namespace zubrel::stationweb
