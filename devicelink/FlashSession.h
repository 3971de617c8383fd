// The flash session: log in to one device over TCP, announce the payload length, then the
// transfer steps the Program command drives block by block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "devicelink/MainWindowOps.h"
#include "devicelink/Sockets.h"

namespace zubrel {

constexpr char kRequestLine[] = "GET /Program.htm\r\n\r\n";
constexpr char kCommandLine[] = "Flash\r\n";
constexpr std::size_t kLoginReplyLimit = 16;
constexpr std::size_t kBlockAnswerLimit = 2;
constexpr std::size_t kClosingReplyLimit = 16;
constexpr std::size_t kAnswerBufferSize = 16;
constexpr std::size_t kSessionBlockSize = 256;

// Creates and connects `socket` to address:port, logs in with `password` and announces
// `payloadLength`. Returns 1 with the socket connected, or 0 with the socket closed and the
// reason in the status line ("Socket create error!!", "Connect error!!", "Login error!!",
// "Password setting error!!"); a failed send of a line leaves the status line as it was.
// Expects a closed socket.
int OpenFlashSession(StreamSocket& socket, MainWindowOps& window, const std::string& address,
                     const std::string& password, std::int32_t payloadLength, std::uint16_t port);

// One send of a 256-byte block; false when it could not be sent whole.
bool SendBlock(StreamSocket& socket, const std::uint8_t* block);

// One receive of at most 2 bytes into `answer`; the first byte is the answer code.
// Returns what the receive returned: 1..2, 0 when the device closed, -1 on error.
int ReceiveBlockAnswer(StreamSocket& socket, std::uint8_t* answer);

// One receive of at most 16 bytes; the caller does not look at the result.
int ReceiveClosingReply(StreamSocket& socket, std::uint8_t* answer);

}  // namespace zubrel
