// The flash session: log in to one device over TCP, announce the payload length, then stream
// the payload block by block and read the device's answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "devicelink/DeviceLinkSettings.h"
#include "devicelink/MainWindowOps.h"
#include "devicelink/ProgramOutcome.h"
#include "devicelink/Sockets.h"
#include "image/ImageState.h"

namespace zubrel {

constexpr char kRequestLine[] = "GET /Program.htm\r\n\r\n";
constexpr char kCommandLine[] = "Flash\r\n";
constexpr std::size_t kLoginReplyLimit = 16;
constexpr std::size_t kBlockAnswerSize = 2;
constexpr std::size_t kClosingReplyLimit = 16;
constexpr std::size_t kAnswerBufferSize = 16;
constexpr std::size_t kSessionBlockSize = 256;

// Creates `socket`, binds it to `through` when that names an interface, connects it to
// address:port, logs in with `password` and announces
// `payloadLength`. Returns Succeeded with the socket connected; otherwise the socket is closed
// and the status line shows the outcome's text ("Socket create error!!", "Connect error!!",
// "Login error!!"). Expects a closed socket whose silence limit is set, and a password the
// Program sequence has checked (IsUsableLoginPassword): it goes out as it is.
ProgramEnd OpenFlashSession(StreamSocket& socket, MainWindowOps& window, const std::string& address,
                            const std::string& password, std::int32_t payloadLength,
                            std::uint16_t port, const BroadcastInterface& through = {});

// One send of a 256-byte block; false when it could not be sent whole.
bool SendBlock(StreamSocket& socket, const std::uint8_t* block);

// The answer code that accepts a block.
constexpr std::uint8_t kBlockAccepted = 0x20;

// Reads a block answer. The first byte is the answer code: any other code than the accept code
// is final as it arrives, without waiting for the second byte; after the accept code both bytes
// are read, however the stream splits them, so that later answers stay in step. Returns the
// bytes read (2, or 1 for a rejection that came alone), or what ended the read early: 0 when
// the device closed, -1 on error.
int ReceiveBlockAnswer(StreamSocket& socket, std::uint8_t* answer);

// One receive of at most 16 bytes; the caller does not look at the result.
int ReceiveClosingReply(StreamSocket& socket, std::uint8_t* answer);

// One device's whole session on a closed socket, through `through` when that names an
// interface (see OpenFlashSession): the open, every block of `image` with the
// window showing each one, the closing reply, the close and the final status text.
ProgramEnd RunFlashSession(StreamSocket& socket, MainWindowOps& window,
                           const image::ImageState& image, const std::string& address,
                           const std::string& password, const DeviceLinkSettings& settings,
                           const BroadcastInterface& through = {});

}  // namespace zubrel
