// The operating system's own sockets behind the device link's interfaces, on Windows: Windows
// Sockets. Code outside devicelink/ names these and never the platform's classes; the build puts
// this folder or posix/ on the include path.
#pragma once

#include "devicelink/windows/WinSockets.h"

namespace zubrel {
using SystemDatagramSocket = WinDatagramSocket;
using SystemStreamSocket = WinStreamSocket;
}  // namespace zubrel
