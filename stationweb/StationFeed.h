// The live side of the station's page and API, on a thread of its own that only reads: the
// engine's events (those --json prints) as they come, and the status whenever it changes while
// a page watches, as Server-Sent Events frames in a bounded list that every stream reads on
// from where it stands. It also keeps the seconds each finished unit took, for /metrics.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stationweb/StationDocuments.h"

namespace zubrel::stationweb {

class StationFeed {
public:
    // The frames kept for streams that lag, by count and by size (a status frame of 32 ports
    // is some kilobytes), so that what the feed holds stops growing within the first units;
    // a stream that falls further behind skips to the oldest (the next status frame puts its
    // page right).
    static constexpr std::size_t kFramesKept = 256;
    static constexpr std::size_t kBytesKept = 128 * 1024;

    StationFeed() = default;
    ~StationFeed() { Stop(); }
    StationFeed(const StationFeed&) = delete;
    StationFeed& operator=(const StationFeed&) = delete;

    // `statusFrame` makes the status frame from a snapshot; `woken` is called on the feed's
    // thread once new frames are in.
    void Start(std::function<std::string()> statusFrame, std::function<void()> woken);
    void Stop();

    // The engine's sink: queues the event, never waits on a stream.
    void Queue(const Json& event);

    // Streams that watch: while there is one, the status is looked at ten times a second.
    void Watch(int change);

    // The frames after `cursor`, at most about `limit` bytes, appended to `out`; `cursor`
    // moves on. False when there is none.
    bool Next(std::uint64_t& cursor, std::string& out, std::size_t limit = 65536) const;
    std::uint64_t Latest() const;

    UnitSeconds Seconds() const;

private:
    void Publish();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Json> pending_;
    std::deque<std::string> frames_;
    std::size_t bytesKept_ = 0;  // of frames_
    std::uint64_t latest_ = 0;  // the number of the last frame in frames_
    UnitSeconds seconds_;
    int watchers_ = 0;
    bool done_ = false;
    std::function<std::string()> statusFrame_;
    std::function<void()> woken_;
    std::thread thread_;
};

}  // namespace zubrel::stationweb
