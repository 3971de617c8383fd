// The operating system's own sockets behind the device link's interfaces: BSD sockets on
// Linux, Windows Sockets on Windows. Code outside devicelink/ names these and never the
// platform's classes.
#pragma once

#if defined(_WIN32)
#include "devicelink/WinSockets.h"
namespace zubrel {
using SystemDatagramSocket = WinDatagramSocket;
using SystemStreamSocket = WinStreamSocket;
}  // namespace zubrel
#else
#include "devicelink/BsdSockets.h"
namespace zubrel {
using SystemDatagramSocket = BsdDatagramSocket;
using SystemStreamSocket = BsdStreamSocket;
}  // namespace zubrel
#endif
