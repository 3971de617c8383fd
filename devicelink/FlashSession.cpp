// The session open and the transfer steps. Every line goes out as its characters alone; the
// device finds the boundaries by the "\r\n" at their ends.
#include "devicelink/FlashSession.h"

#include <array>
#include <cstdio>

#include "devicelink/LoginPassword.h"
#include "devicelink/StatusTexts.h"

namespace zubrel {

namespace {

bool SendText(StreamSocket& socket, const std::string& text) {
    return socket.Send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) ==
           static_cast<int>(text.size());
}

std::string LengthLine(std::int32_t payloadLength) {
    std::array<char, 16> line{};
    std::snprintf(line.data(), line.size(), "%d\r\n", static_cast<int>(payloadLength));
    return line.data();
}

}  // namespace

int OpenFlashSession(StreamSocket& socket, MainWindowOps& window, const std::string& address,
                     const std::string& password, std::int32_t payloadLength, std::uint16_t port) {
    // A password that would end its line early or run past the device's line buffer never
    // goes out.
    if (!IsUsableLoginPassword(password)) {
        window.SetFieldText(IDC_STATUS, status::kPasswordSettingError);
        return 0;
    }
    if (!socket.Create()) {
        window.SetFieldText(IDC_STATUS, status::kSocketCreateError);
        return 0;
    }
    window.PumpPendingMessages();

    if (!socket.Connect(address, port)) {
        socket.Close();
        window.SetFieldText(IDC_STATUS, status::kConnectError);
        return 0;
    }
    window.PumpPendingMessages();

    if (!SendText(socket, kRequestLine) || !SendText(socket, password + "\r\n") ||
        !SendText(socket, kCommandLine)) {
        socket.Close();
        return 0;
    }

    std::array<std::uint8_t, 128> lineBuffer{};
    const int loginReply = socket.Receive(lineBuffer.data(), kLoginReplyLimit);
    window.PumpPendingMessages();
    // A refused login is a closed connection; a broken one is no login either.
    if (loginReply <= 0) {
        socket.Close();
        window.SetFieldText(IDC_STATUS, status::kLoginError);
        return 0;
    }

    if (!SendText(socket, LengthLine(payloadLength))) {
        socket.Close();
        return 0;
    }
    return 1;
}

bool SendBlock(StreamSocket& socket, const std::uint8_t* block) {
    return socket.Send(block, kSessionBlockSize) == static_cast<int>(kSessionBlockSize);
}

int ReceiveBlockAnswer(StreamSocket& socket, std::uint8_t* answer) {
    return socket.Receive(answer, kBlockAnswerLimit);
}

int ReceiveClosingReply(StreamSocket& socket, std::uint8_t* answer) {
    return socket.Receive(answer, kClosingReplyLimit);
}

}  // namespace zubrel
