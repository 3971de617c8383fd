// The service's listen address and control token, checked before the station starts.
#include "station/ServiceSettings.h"

#include <algorithm>
#include <cctype>

#include "devicelink/PasswordFile.h"
#include "platform/RegularFile.h"

namespace zubrel::station {

namespace {

constexpr std::size_t kLongestTokenFileRead = 4096;

// A decimal number of at most `digits` digits, up to `largest`; -1 for anything else.
int DecimalPart(const std::string& text, std::size_t digits, int largest) {
    // The length limit comes first and keeps `value` from overflowing: five digits make at most
    // 99999. Leading zeros pass, so "007" gives 7.
    if (text.empty() || text.size() > digits) return -1;
    int value = 0;
    for (const char c : text) {
        // The cast matters: isdigit is undefined for a negative char, which a byte above 0x7F can
        // be.
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
        value = value * 10 + (c - '0');
    }
    return value <= largest ? value : -1;
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(const std::string& text, std::string& why) {
    // Set before the first test so that each early return carries it; cleared on success.
    why = "--listen " + text + ": give an IPv4 address and a port, as 127.0.0.1:8032";
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string address = text.substr(0, colon);
    const int port = DecimalPart(text.substr(colon + 1), 5, 65535);
    // Catches both the -1 of a malformed port and port 0.
    if (port <= 0) return std::nullopt;
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = part < 3 ? address.find('.', start) : address.size();
        if (dot == std::string::npos ||
            DecimalPart(address.substr(start, dot - start), 3, 255) < 0) {
            return std::nullopt;
        }
        start = dot + 1;
    }
    if (start != address.size() + 1) return std::nullopt;
    why.clear();
    return ListenAddress{address, port};
}

ControlTokenReading ReadControlTokenFile(const std::string& path) {
    const std::string cannot = "the control token file " + path + " cannot be used: ";
    const std::optional<platform::RegularFileStart> file =
        platform::ReadRegularFile(path, kLongestTokenFileRead);
    if (!file) {
        return {std::nullopt, cannot + (PasswordFileIsMissing(path)
                                            ? "it does not exist"
                                            : "it is not a regular file, or it cannot be read")};
    }
    if (std::string others = OthersMayReadPasswordFile(path, file->permissions); !others.empty()) {
        return {std::nullopt, cannot + others};
    }
    if (std::string owner = OwnedByAnotherUser(file->owner); !owner.empty()) {
        return {std::nullopt, cannot + owner};
    }
    std::string line(file->bytes.begin(), file->bytes.end());
    // A UTF-8 byte order mark, as some editors put at the start of a file, is not part of the
    // token.
    if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    // Without a newline, find gives npos and min turns it into the size: nothing is erased and the
    // whole text is the line.
    line.erase(std::min(line.find('\n'), line.size()));
    // The carriage return of a Windows line end goes before the tests below, which would refuse it
    // as a control character.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        return {std::nullopt, cannot + "its first line ends in a space or a tab: remove it"};
    }
    for (const char c : line) {
        // Compared as unsigned: a byte from 0x80 up could be negative as a plain char and be taken
        // for a control character.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return {std::nullopt, cannot + "its first line holds a control character"};
        }
    }
    // An empty file, or an empty first line, ends here too, with size 0.
    if (line.size() < kShortestControlToken) {
        return {std::nullopt, cannot + "its first line is shorter than " +
                                  std::to_string(kShortestControlToken) +
                                  " characters: make a long random one (openssl rand -hex 32)"};
    }
    return {std::move(line), {}};
}

}  // namespace zubrel::station
