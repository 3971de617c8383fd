// The operating system's own sockets behind the device link's interfaces, on Linux: BSD sockets.
// Code outside devicelink/ names these and never the platform's classes; the build puts this
// folder or windows/ on the include path.
#pragma once

#include "devicelink/posix/BsdSockets.h"

namespace zubrel {
using SystemDatagramSocket = BsdDatagramSocket;
using SystemStreamSocket = BsdStreamSocket;
}  // namespace zubrel
