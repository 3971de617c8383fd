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
#include "image/ImageFile.h"

namespace zubrel::cli {

using image::ImageFacts;

// The unit an event is about. Units at one address behind different ports differ in their
// interface, and, where the host's neighbour table knows it, in their link-layer address.
struct UnitName {
    std::string address;
    std::string interfaceName;  // empty: unknown
    std::string mac;            // empty: unknown

    // "198.18.0.11 on eth1", or the address alone where the interface is unknown.
    std::string Label() const;
    bool operator<(const UnitName& other) const;
    bool operator==(const UnitName& other) const;
};

UnitName NameOf(const AnsweringDevice& unit);

struct DeviceResult {
    UnitName unit;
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
    virtual void Start(const UnitName& unit, std::int32_t total, const std::string& sha256) = 0;
    // The device has accepted `accepted` payload bytes; called after every accepted block.
    virtual void Progress(const UnitName& unit, std::int32_t accepted, std::int32_t total) = 0;
    // A status text as the window would show it.
    virtual void Status(const UnitName& unit, const std::string& text) = 0;
    virtual void Result(const DeviceResult& result) = 0;
    // A dry run would program this unit (a session through its port).
    virtual void WouldProgram(const UnitName& unit) = 0;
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
// Text: a live line per device on a terminal, plain lines otherwise. A listing prints each unit
// as "ADDRESS  INTERFACE  LINK-LAYER-ADDRESS", with the number of units when several answered
// one interface's probe from its address.
std::unique_ptr<Report> MakeTextReport(std::FILE* out, bool live, bool listing);

}  // namespace zubrel::cli
