// What a newcomer checks next after the command line's dead ends: where the probe looked when no
// device answered, which other unit answered instead of a target, whose password a device
// refused. Plain functions of what the run saw, so that each line can be tried without a network.
#pragma once

#include <string>
#include <vector>

#include "devicelink/LoginPassword.h"
#include "devicelink/ProgramCommand.h"
#include "devicelink/Sockets.h"

namespace zubrel::cli {

// The line after "No device detected!!" and "0 devices": "probed eth0 (198.18.0.1), ...; a device
// answers only a computer on its own subnet (new units: 192.168.1.111); see troubleshooting".
std::string WhereTheProbeLooked(const std::vector<BroadcastInterface>& probed);

// With --target: the units that answered from other addresses than the targets that did not
// answer ("192.168.1.111 did not answer; another unit did: 198.18.0.11 on eth0"); empty when no
// other unit answered or every target did.
std::string OthersThatAnswered(const std::vector<std::string>& targets, const Discovered& found);

// The line after "Login error!!": the password's source, in words the user can act on; the
// user's password file where the factory password was refused. `home` is shown as "~".
std::string RefusedPasswordNote(const LoginPasswordReading& reading,
                                const std::string& userPasswordFile, const std::string& home);

}  // namespace zubrel::cli
