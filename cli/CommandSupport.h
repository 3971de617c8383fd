// What the commands share: the report for the chosen output, the image check, the interface
// check and the messages on standard error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/Report.h"
#include "devicelink/DeviceLinkSettings.h"
#include "devicelink/LoginPassword.h"
#include "devicelink/Sockets.h"
#include "image/ImageState.h"

namespace zubrel::cli {

// JSON Lines when asked; otherwise text, live only when standard output is a terminal.
std::unique_ptr<Report> ReportFor(bool json, bool listing = false);

// The login password setting: --password-file when given, else the setting as the window reads
// it.
LoginPasswordReading ReadPasswordFor(const std::optional<std::string>& passwordFile);

// Empty, or why the probe cannot go out through the named interface.
std::string InterfaceProblem(DatagramSocket& socket, const std::string& interfaceName);

// The ports a probe goes out through: every interface that can broadcast, or the one named.
std::vector<BroadcastInterface> ProbedInterfaces(DatagramSocket& socket,
                                                 const std::string& interfaceName);

// Says, once per port the probe goes out through, where strict reverse-path filtering drops the
// answers of the units behind it.
void NoteReversePathFilters(DatagramSocket& socket, const std::string& interfaceName);

// "zubrel32-flash: <message>" on standard error.
void Complain(const std::string& message);

}  // namespace zubrel::cli
