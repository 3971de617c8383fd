// The session open and the transfer. Every line goes out as its characters alone; the device
// finds the boundaries by the "\r\n" at their ends.
#include "devicelink/FlashSession.h"

#include <array>
#include <cstdio>

#include "devicelink/StatusTexts.h"

namespace zubrel {

namespace {

constexpr std::int32_t kFirstBlockOffset = image::kHeaderSize;
constexpr std::uint8_t kWrongProduct = 0x2B;
constexpr std::uint8_t kFlashFailedCode = 0x2A;

bool SendText(StreamSocket& socket, const std::string& text) {
    return socket.Send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) ==
           static_cast<int>(text.size());
}

std::string LengthLine(std::int32_t payloadLength) {
    std::array<char, 16> line{};
    std::snprintf(line.data(), line.size(), "%d\r\n", static_cast<int>(payloadLength));
    return line.data();
}

std::string ProgrammingAddressText(std::int32_t offset) {
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), status::kProgrammingAddressFormat,
                  static_cast<unsigned>(offset - kFirstBlockOffset));
    return text.data();
}

ProgramOutcome Rejection(std::uint8_t code) {
    switch (code) {
        case kWrongProduct:
            return ProgramOutcome::IncorrectRom;
        case kFlashFailedCode:
            return ProgramOutcome::FlashFailed;
        default:
            return ProgramOutcome::UnknownError;
    }
}

// The socket is closed before the text goes up, so the window never shows an outcome while
// the device still holds the connection.
ProgramEnd CloseWith(StreamSocket& socket, MainWindowOps& window, ProgramOutcome outcome) {
    const bool silence = socket.LastFailureWasSilence();
    socket.Close();
    window.SetFieldText(WindowField::Status, OutcomeText(outcome));
    return {outcome, silence};
}

}  // namespace

ProgramEnd OpenFlashSession(StreamSocket& socket, MainWindowOps& window, const std::string& address,
                            const std::string& password, std::int32_t payloadLength,
                            std::uint16_t port, const BroadcastInterface& through) {
    if (!socket.Create()) {
        window.SetFieldText(WindowField::Status, status::kSocketCreateError);
        return {ProgramOutcome::SocketError, false};
    }
    window.PumpPendingMessages();

    // Units at one address behind different ports: only the port the unit answered through
    // reaches it.
    if (!through.name.empty() && !socket.BindToInterface(through)) {
        return CloseWith(socket, window, ProgramOutcome::ConnectError);
    }
    if (!socket.Connect(address, port))
        return CloseWith(socket, window, ProgramOutcome::ConnectError);
    window.PumpPendingMessages();

    // A device that resets right after accepting fails one of these sends: the run is over,
    // and the status line says so rather than keep "Waiting for Login...".
    if (!SendText(socket, kRequestLine) || !SendText(socket, password + "\r\n") ||
        !SendText(socket, kCommandLine)) {
        return CloseWith(socket, window, ProgramOutcome::LoginError);
    }

    std::array<std::uint8_t, 128> lineBuffer{};
    const int loginReply = socket.Receive(lineBuffer.data(), kLoginReplyLimit);
    const bool silence = socket.LastFailureWasSilence();
    window.PumpPendingMessages();
    // A refused login is a closed connection; a broken or silent one is no login either.
    if (loginReply <= 0) {
        socket.Close();
        window.SetFieldText(WindowField::Status, status::kLoginError);
        return {ProgramOutcome::LoginError, silence};
    }

    if (!SendText(socket, LengthLine(payloadLength))) {
        return CloseWith(socket, window, ProgramOutcome::LoginError);
    }
    return {ProgramOutcome::Succeeded, false};
}

bool SendBlock(StreamSocket& socket, const std::uint8_t* block) {
    return socket.Send(block, kSessionBlockSize) == static_cast<int>(kSessionBlockSize);
}

int ReceiveBlockAnswer(StreamSocket& socket, std::uint8_t* answer) {
    std::size_t got = 0;
    while (got < kBlockAnswerSize) {
        const int received = socket.Receive(answer + got, kBlockAnswerSize - got);
        if (received <= 0) return received;
        got += static_cast<std::size_t>(received);
        if (answer[0] != kBlockAccepted) break;
    }
    return static_cast<int>(got);
}

int ReceiveClosingReply(StreamSocket& socket, std::uint8_t* answer) {
    return socket.Receive(answer, kClosingReplyLimit);
}

ProgramEnd RunFlashSession(StreamSocket& socket, MainWindowOps& window,
                           const image::ImageState& image, const std::string& address,
                           const std::string& password, const DeviceLinkSettings& settings,
                           const BroadcastInterface& through) {
    socket.SetSilenceLimit(settings.sessionSilenceLimit);
    const ProgramEnd opened = OpenFlashSession(
        socket, window, address, password, image.PayloadLength(), settings.sessionPort, through);
    if (opened.outcome != ProgramOutcome::Succeeded) {
        window.PumpPendingMessages();
        return opened;
    }

    std::array<std::uint8_t, kAnswerBufferSize> answer{};
    for (std::int32_t offset = kFirstBlockOffset; offset < image.PayloadLength();
         offset += image::kBlockSize) {
        // The block goes out before the window shows it, so that the window's work and whatever
        // the operator queued are handled while the device writes its flash, not before.
        const bool sent = SendBlock(socket, image.BlockAt(offset));
        window.SetProgressPos(offset);
        window.SetFieldText(WindowField::Status, ProgrammingAddressText(offset));
        window.NoteBlockAddress(offset - kFirstBlockOffset);
        window.PumpPendingMessages();
        if (!sent || ReceiveBlockAnswer(socket, answer.data()) <= 0) {
            const ProgramEnd end = CloseWith(socket, window, ProgramOutcome::TransferError);
            window.PumpPendingMessages();
            return end;
        }
        if (answer[0] != kBlockAccepted) {
            const ProgramEnd end = CloseWith(socket, window, Rejection(answer[0]));
            window.PumpPendingMessages();
            return end;
        }
        window.NoteAcceptedBytes(offset + image::kBlockSize - kFirstBlockOffset);
    }

    // Whatever the closing reply is, or if it never comes, every block has been accepted.
    ReceiveClosingReply(socket, answer.data());
    socket.Close();
    window.SetFieldText(WindowField::Status, status::kSucceed);
    window.PumpPendingMessages();
    return {ProgramOutcome::Succeeded, false};
}

}  // namespace zubrel
