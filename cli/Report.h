// What zubrel32-flash tells its user while it works: JSON Lines for scripts, or text, live on a
// terminal and plain lines elsewhere. Every call may come from any device's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devicelink/Discovery.h"
#include "devicelink/ProgramOutcome.h"

namespace zubrel::cli {

struct ImageFacts {
    std::string path;
    std::int32_t bytes = 0;
    bool signature = false;
    std::int32_t payload = 0;
    std::int32_t blocks = 0;
    bool programmable = false;
    std::string text;  // what the window would show after loading it
    std::string sha256;  // of the whole file, from the read that loaded it
};

struct DeviceResult {
    std::string address;
    ProgramEnd end;
    double seconds = 0;
};

class Report {
public:
    virtual ~Report() = default;

    virtual void Image(const ImageFacts& facts) = 0;
    virtual void Answer(const AnsweringDevice& device) = 0;
    // After the answers of a `list`.
    virtual void DeviceCount(std::size_t count) = 0;
    // A session starts with the image whose SHA-256 is `sha256`.
    virtual void Start(const std::string& address, std::int32_t total,
                       const std::string& sha256) = 0;
    // The device has accepted `accepted` payload bytes; called after every accepted block.
    virtual void Progress(const std::string& address, std::int32_t accepted,
                          std::int32_t total) = 0;
    // A status text as the window would show it.
    virtual void Status(const std::string& address, const std::string& text) = 0;
    virtual void Result(const DeviceResult& result) = 0;
    // A dry run would program the device at `address` through `interfaceName`.
    virtual void WouldProgram(const std::string& address, const std::string& interfaceName) = 0;
    // Every device has its result.
    virtual void Summary(const std::vector<DeviceResult>& results) = 0;

    // True once a write to the output failed (a full disk, a closed pipe); the run goes on.
    bool WriteFailed() const { return writeFailed_; }

protected:
    // Flushes and notes a failed write.
    void Flush(std::FILE* out);

private:
    std::atomic<bool> writeFailed_{false};
};

// JSON Lines on standard output, one object per event.
std::unique_ptr<Report> MakeJsonLinesReport(std::FILE* out);
// Text: a live line per device on a terminal, plain lines otherwise. A listing prints each
// answering address as "ADDRESS  INTERFACE", with the number of devices when several answered
// from it.
std::unique_ptr<Report> MakeTextReport(std::FILE* out, bool live, bool listing);

}  // namespace zubrel::cli
