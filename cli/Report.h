// What zubrel32-flash tells its user while it works: JSON Lines for scripts, or text, live on a
// terminal and plain lines elsewhere. Every call may come from any device's thread.
#pragma once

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
    virtual void Start(const std::string& address, std::int32_t total) = 0;
    // `sent` payload bytes have gone out; called after every block.
    virtual void Progress(const std::string& address, std::int32_t sent, std::int32_t total) = 0;
    // A status text as the window would show it.
    virtual void Status(const std::string& address, const std::string& text) = 0;
    virtual void Result(const DeviceResult& result) = 0;
    // Every device has its result.
    virtual void Summary(const std::vector<DeviceResult>& results) = 0;
};

// JSON Lines on standard output, one object per event.
std::unique_ptr<Report> MakeJsonLinesReport(std::FILE* out);
// Text: a live line per device on a terminal, plain lines otherwise. A listing prints each
// answering device as "ADDRESS  INTERFACE".
std::unique_ptr<Report> MakeTextReport(std::FILE* out, bool live, bool listing);

}  // namespace zubrel::cli
