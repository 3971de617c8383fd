// What must hold after any run of the Program command against the scripted stand-ins,
// whatever the device did: shared by the property test and the fuzz target.
#pragma once

#include <set>
#include <sstream>
#include <string>

#include "devicelink/StatusTexts.h"
#include "image/ImageState.h"
#include "support/ScriptedSockets.h"

namespace zubrel::testing {

inline const std::set<std::string> kFinalTexts = {
    status::kSocketInitError, status::kSocketCreateError,
    status::kWaitingForLogin, status::kConnectError,
    status::kLoginError,      status::kNoDevice,
    status::kMultipleDevices, status::kIncorrectRom,
    status::kFlashFailed,     status::kUnknownError,
    status::kSucceed,         status::kTransferError,
    status::kNoValidImage,    status::kPasswordSettingError,
};

inline bool IsProgrammingAddressText(const std::string& text) {
    const std::string prefix = "Now Programming Address = ";
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string digits = text.substr(prefix.size());
    return digits.size() >= 4 && digits.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Everything a device must receive for this file and password: the login lines, the length
// line and then the payload, zero-padded to PayloadLength.
inline std::string ExpectedDeviceStream(const Bytes& file, std::int32_t payloadLength,
                                        const std::string& password) {
    std::string expected = "GET /Program.htm\r\n\r\n" + password + "\r\nFlash\r\n" +
                           std::to_string(payloadLength) + "\r\n";
    for (std::int32_t i = 0; i < payloadLength; ++i) {
        const std::size_t at = 16 + static_cast<std::size_t>(i);
        expected +=
            static_cast<char>(at < file.size() && at < image::kImageBufferSize ? file[at] : 0);
    }
    return expected;
}

// Empty when every invariant holds; otherwise what broke.
inline std::string ProgramRunViolations(const Bytes& file, const image::ImageState& image,
                                        const std::string& password,
                                        const ScriptedDatagramSocket& discovery,
                                        const ScriptedStreamSocket& session,
                                        const RecordingWindow& window) {
    std::ostringstream why;
    const std::int32_t payloadLength = image.PayloadLength();
    const int blocks = payloadLength / 256;
    const std::string expected = ExpectedDeviceStream(file, payloadLength, password);
    const std::size_t header = expected.size() - static_cast<std::size_t>(payloadLength);
    const std::string outcome = window.Field();
    const std::string sent = session.SentText();

    if (kFinalTexts.count(outcome) == 0) why << "status line holds \"" << outcome << "\"; ";
    for (const std::string& text : window.Texts()) {
        if (kFinalTexts.count(text) == 0 && !IsProgrammingAddressText(text)) {
            why << "wrote \"" << text << "\"; ";
        }
    }
    if (sent.size() > expected.size() || expected.compare(0, sent.size(), sent) != 0) {
        why << "sent " << sent.size() << " bytes that are not a prefix of the expected "
            << expected.size() << "; ";
    }
    if (session.IsOpen()) why << "session socket left open; ";
    if (discovery.IsOpen()) why << "discovery socket left open; ";

    // Judged by what the device sent, not by how the tool read it: after the login reply the
    // tool took in its one receive, block k's answer is the device's next bytes 2k and 2k+1.
    const auto& receives = session.Receives();
    const Bytes& device = session.DeviceBytes();
    const bool loggedIn = !receives.empty() && receives[0].limit == 16 && receives[0].result > 0;
    const std::size_t login = loggedIn ? static_cast<std::size_t>(receives[0].result) : 0;
    int firstRefused = -1;
    bool everyBlockAccepted = loggedIn;
    for (int k = 0; everyBlockAccepted && k < blocks; ++k) {
        const std::size_t at = login + 2 * static_cast<std::size_t>(k);
        // The code byte decides: a rejection needs no second byte, an acceptance does.
        if (at >= device.size()) {
            everyBlockAccepted = false;
        } else if (device[at] != ' ') {
            everyBlockAccepted = false;
            firstRefused = k;
        } else if (at + 2 > device.size()) {
            everyBlockAccepted = false;
        }
    }
    const bool payloadDelivered = sent.size() == header + static_cast<std::size_t>(payloadLength);
    const bool succeeded = outcome == status::kSucceed;
    if (succeeded != (everyBlockAccepted && payloadDelivered && blocks > 0)) {
        why << "\"" << outcome << "\" with every block accepted " << everyBlockAccepted
            << " and payload delivered " << payloadDelivered << "; ";
    }
    // A rejection names the code the device sent for the first block it did not accept.
    if (outcome == status::kIncorrectRom || outcome == status::kFlashFailed ||
        outcome == status::kUnknownError) {
        const std::uint8_t code =
            firstRefused < 0 ? ' ' : device[login + 2 * static_cast<std::size_t>(firstRefused)];
        const char* named = code == '+'   ? status::kIncorrectRom
                            : code == '*' ? status::kFlashFailed
                                          : status::kUnknownError;
        if (firstRefused < 0 || outcome != named) why << "rejection misnamed; ";
    }
    // Refusals send nothing at all.
    if ((outcome == status::kNoValidImage || outcome == status::kPasswordSettingError) &&
        (discovery.StartCalls() != 0 || !sent.empty() || session.Creates() != 0)) {
        why << "a refusal reached the network; ";
    }
    if (!image.HoldsProgrammableImage() && outcome != status::kNoValidImage) {
        why << "no valid image, yet \"" << outcome << "\"; ";
    }
    return why.str();
}

}  // namespace zubrel::testing
