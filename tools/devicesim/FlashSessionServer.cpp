// Flash sessions, one at a time, as a device serves them. The password is compared but never
// written to the log.
#include "FlashSessionServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BoundSocket.h"
#include "Pause.h"
#include "StreamReader.h"

namespace devicesim {

namespace {

// Plays the device's half of a flash session over TCP. Open prepares the listener, and Run must
// come after it, accepting one connection at a time and passing each to Serve. Serve walks a fixed
// sequence of request, password, command, login reply, length line, blocks and closing reply, and
// the first mismatch ends the session. Between those steps it checks the options for a reset,
// silence or odd answer to act out. Answers go through SendAnswer and silences through Stall,
// while Run keeps the connection open until Serve returns.
constexpr char kRequestLine[] = "GET /Program.htm\r\n\r\n";
constexpr char kCommandLine[] = "Flash\r\n";
constexpr int kBlockSize = 256;
// This is 512 blocks of 256 bytes, so the last possible block number is 511.
constexpr long kLargestPayload = 131072;

// Printable form of what the tool sent, for the log (never used for the password line).
std::string Visible(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            // An escaped byte such as \x1B takes four characters plus the terminator, which fits
            // in the eight.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// Meant for results other than Ok: whatever is not Closed is reported as a failed receive, so
// callers test for Ok first.
const char* Why(ReadResult result) {
    return result == ReadResult::Closed ? "the tool closed the connection" : "receive failed";
}

// "%d\r\n" as the tool writes it: decimal digits, no sign, no leading zero.
bool ParseLengthLine(const std::string& line, long& length) {
    // The limits count the line ending: 3 is one digit plus CR LF, 12 is ten digits plus CR LF.
    if (line.size() < 3 || line.size() > 12 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
        return false;
    }
    const std::string digits = line.substr(0, line.size() - 2);
    // A lone "0" passes, while "0256" is refused.
    if (digits.size() > 1 && digits[0] == '0') return false;
    length = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        // Digits are added from the left: "300" goes 3, 30, 300. A refusal partway leaves a
        // partial number in length, so callers must look at the return value first.
        length = length * 10 + (c - '0');
    }
    return true;
}

// Closes at once with RST instead of FIN.
void Reset(int connection) {
    // Lingering switched on with a time of zero makes the later close send RST and drop unsent
    // data. Nothing is sent here, so the caller must go on to close the connection.
    const linger abort{1, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

}  // namespace

bool FlashSessionServer::Open() {
    BoundSocket bound =
        OpenBoundSocket(SOCK_STREAM, options_.bindAddress, options_.tcpPort, log_, "session");
    if (!bound.fd.valid()) return false;
    // Up to about eight further connections can queue in the kernel while one session is being
    // served.
    if (::listen(bound.fd.get(), 8) != 0) {
        log_.Write("session: listen on %s:%u failed: %s", options_.bindAddress.c_str(), bound.port,
                   std::strerror(errno));
        return false;
    }
    // The port and listener are stored after listen has succeeded, so a failed Open leaves both
    // members as they were.
    port_ = bound.port;
    listener_ = std::move(bound.fd);
    log_.Write("session: listening on TCP %s:%u", options_.bindAddress.c_str(), port_);
    return true;
}

void FlashSessionServer::Run(const std::atomic<bool>& stop) {
    int served = 0;
    // A session count of 0 means no limit. Failed sessions count as well, since Serve's outcome is
    // not looked at here.
    while (!stop.load() && (options_.sessions == 0 || served < options_.sessions)) {
        pollfd entry{listener_.get(), POLLIN, 0};
        // The 100 ms limit lets the loop look at stop regularly while nobody connects. A timeout
        // and a poll error both lead back to the loop condition.
        if (::poll(&entry, 1, 100) <= 0) continue;
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        // The connection is owned by this loop pass, so it stays open through Serve and closes at
        // the end of the pass. That close is also what carries out a Reset.
        UniqueFd connection(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer),
                                      &peerSize, SOCK_CLOEXEC));
        if (!connection.valid()) continue;
        ++served;
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        log_.Write("session %d: connection from %s:%u", served, address, ntohs(peer.sin_port));
        // A device answers at once; Nagle would hold the second byte of a split answer.
        const int on = 1;
        ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Serve(connection.get(), served, stop);
        log_.Write("session %d: closed", served);
    }
}

// Waits the configured delay once per call, then sends until all bytes are handed over. An answer
// split into two calls therefore waits the delay twice. False means the connection is of no
// further use to the session.
bool FlashSessionServer::SendAnswer(int connection, const std::string& bytes, const char* what,
                                    int number) {
    SleepMicroseconds(options_.delayMicroseconds);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            log_.Write("session %d: sending the %s failed: %s", number, what, std::strerror(errno));
            return false;
        }
        // send may take fewer bytes than offered, so the next pass continues behind those already
        // taken.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A stallCloseAfterMs of 0 or more sets how long to wait, and a negative one means no time limit.
// Either way the caller must end the session afterwards, because returning to Run is what closes
// the connection.
void FlashSessionServer::Stall(StreamReader& reader, int number, const std::string& where) {
    if (options_.stallCloseAfterMs >= 0) {
        log_.Write("session %d: %s; no answer, closing in %d ms", number, where.c_str(),
                   options_.stallCloseAfterMs);
        if (reader.WaitForClose(options_.stallCloseAfterMs)) {
            log_.Write("session %d: the tool closed the stalled connection", number);
        }
        return;
    }
    log_.Write("session %d: %s; no answer, holding the connection", number, where.c_str());
    if (reader.WaitForClose(-1)) {
        log_.Write("session %d: the tool closed the stalled connection", number);
    }
}

FlashSessionServer::Outcome FlashSessionServer::Serve(int connection, int number,
                                                      const std::atomic<bool>& stop) {
    // Removing the old file first means that a session which fails later does not leave an earlier
    // payload looking like its own.
    if (!options_.payloadOut.empty()) ::unlink(options_.payloadOut.c_str());
    StreamReader reader(connection, stop);
    std::string received;
    // A reset or a silence right after `stage`, where the options ask for one: true when the
    // session ends there.
    const auto endsAfter = [&](const char* stage) {
        // The reset is tested before the stall, so when both options name the same stage the reset
        // wins.
        if (options_.resetAfter == stage) {
            log_.Write("session %d: resetting the connection after the %s", number, stage);
            Reset(connection);
            return true;
        }
        if (options_.stallAfter == stage) {
            Stall(reader, number, std::string("going silent after the ") + stage);
            return true;
        }
        return false;
    };
    // This comes before the first read, so the tool gets its connection but none of its bytes are
    // looked at.
    if (endsAfter("connect")) return Outcome::Failed;

    ReadResult result = reader.ReadExpected(kRequestLine, received);
    // Both tests are needed: the result tells whether reading went well, the comparison whether
    // the bytes are right. The same string serves the next two lines too, so it must hold just the
    // bytes of the latest read.
    if (result != ReadResult::Ok || received != kRequestLine) {
        log_.Write("session %d: request line mismatch: got \"%s\"%s%s", number,
                   Visible(received).c_str(), result == ReadResult::Ok ? "" : ", then ",
                   result == ReadResult::Ok ? "" : Why(result));
        return Outcome::Failed;
    }
    if (endsAfter("request")) return Outcome::Failed;
    const std::string passwordLine = options_.password + "\r\n";
    result = reader.ReadExpected(passwordLine, received);
    if (result != ReadResult::Ok || received != passwordLine) {
        // Logs just the number of bytes, because a nearly right password line would give most of
        // the password away.
        log_.Write("session %d: password line mismatch after %zu bytes%s%s", number,
                   received.size(), result == ReadResult::Ok ? "" : ", then ",
                   result == ReadResult::Ok ? "" : Why(result));
        return Outcome::Failed;
    }
    if (endsAfter("password")) return Outcome::Failed;
    result = reader.ReadExpected(kCommandLine, received);
    if (result != ReadResult::Ok || received != kCommandLine) {
        log_.Write("session %d: command line mismatch: got \"%s\"%s%s", number,
                   Visible(received).c_str(), result == ReadResult::Ok ? "" : ", then ",
                   result == ReadResult::Ok ? "" : Why(result));
        return Outcome::Failed;
    }
    log_.Write("session %d: request, password and command lines as expected", number);
    // Tested before refuseLogin, so a reset or stall after the command takes precedence over a
    // refusal.
    if (endsAfter("command")) return Outcome::Failed;

    if (options_.refuseLogin) {
        log_.Write("session %d: refusing the login: closing without a reply", number);
        return Outcome::Failed;
    }
    if (!SendAnswer(connection, options_.loginReply, "login reply", number)) {
        return Outcome::Failed;
    }
    log_.Write("session %d: login reply of %zu bytes sent", number, options_.loginReply.size());
    if (endsAfter("login")) return Outcome::Failed;

    std::string lengthLine;
    // The limit of 12 matches the longest line ParseLengthLine accepts.
    result = reader.ReadLine(lengthLine, 12);
    long length = 0;
    if (result != ReadResult::Ok || !ParseLengthLine(lengthLine, length)) {
        log_.Write("session %d: length line mismatch: got \"%s\"%s%s", number,
                   Visible(lengthLine).c_str(), result == ReadResult::Ok ? "" : ", then ",
                   result == ReadResult::Ok ? "" : Why(result));
        return Outcome::Failed;
    }
    if (length > kLargestPayload) {
        log_.Write("session %d: announced %ld bytes, more than the flash holds", number, length);
        return Outcome::Failed;
    }
    // Rounds up to whole blocks: 300 bytes give 555 / 256 = 2 blocks, 256 give 1 and 0 give 0.
    // With no blocks the loop below is skipped and the session goes straight to its ending.
    const long blocks = (length + kBlockSize - 1) / kBlockSize;
    log_.Write("session %d: payload of %ld bytes announced (%ld blocks)%s", number, length, blocks,
               length % kBlockSize == 0 ? "" : ", not a whole number of blocks");
    if (endsAfter("length")) return Outcome::Failed;

    // Sized for whole blocks, not for the announced length: 300 bytes need room for 512, since the
    // last block is read in full too.
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(blocks * kBlockSize));
    for (long block = 0; block < blocks; ++block) {
        std::uint8_t* target = payload.data() + block * kBlockSize;
        // The tool has to fill up its last block; a shorter one makes the session wait for the
        // rest or fail.
        result = reader.ReadExact(target, kBlockSize);
        if (result != ReadResult::Ok) {
            log_.Write("session %d: block %ld incomplete: %s", number, block, Why(result));
            return Outcome::Failed;
        }
        if (options_.verbose) log_.Write("session %d: block %ld received", number, block);

        // Close, reset and stall are tested in this order once the block is complete, and the
        // first that matches ends the session with the block unanswered.
        if (block == options_.closeAtBlock) {
            log_.Write("session %d: block %ld received; closing without an answer", number, block);
            return Outcome::Failed;
        }
        if (block == options_.resetAtBlock) {
            log_.Write("session %d: block %ld received; resetting the connection", number, block);
            Reset(connection);
            return Outcome::Failed;
        }
        if (block == options_.stallAtBlock) {
            Stall(reader, number, "block " + std::to_string(block) + " received");
            return Outcome::Failed;
        }

        const std::uint8_t code =
            block == options_.answerAtBlock ? options_.answerCode : std::uint8_t{' '};
        // Each block answer is two bytes, the code followed by the configured second byte.
        const std::string answer{static_cast<char>(code), static_cast<char>(options_.secondByte)};
        if (options_.singleByteAnswers) {
            if (!SendAnswer(connection, answer.substr(0, 1), "block answer", number)) {
                return Outcome::Failed;
            }
            // The gap is added to the delay that SendAnswer makes before the second byte.
            SleepMicroseconds(options_.singleByteGapMs * 1000L);
            if (!SendAnswer(connection, answer.substr(1), "block answer", number)) {
                return Outcome::Failed;
            }
        } else if (!SendAnswer(connection, answer, "block answer", number)) {
            return Outcome::Failed;
        }
        // A space accepts the block, and any other code ends the session. Setting the answer code
        // to a space therefore changes nothing for that block.
        if (code != ' ') {
            log_.Write("session %d: block %ld answered with code 0x%02X '%c'", number, block, code,
                       code >= 0x20 && code < 0x7F ? code : '?');
            // Gives the tool up to 5 seconds to react to the code and close first.
            if (reader.WaitForClose(5000)) {
                log_.Write("session %d: the tool closed the connection", number);
            }
            return Outcome::Failed;
        }
    }

    // Cuts off the filling of the last block, so 300 announced bytes come out as 300 and not 512.
    payload.resize(static_cast<std::size_t>(length));
    if (!options_.payloadOut.empty()) {
        // The file is in place before the closing reply goes out. A failed write is logged but
        // does not change what the tool sees.
        if (WriteFileAtomically(options_.payloadOut, payload.data(), payload.size())) {
            log_.Write("session %d: payload of %ld bytes written to %s", number, length,
                       options_.payloadOut.c_str());
        } else {
            log_.Write("session %d: writing %s failed: %s", number, options_.payloadOut.c_str(),
                       std::strerror(errno));
        }
    }
    // The outcome is Complete even with a reset or stall here, because the whole payload has
    // arrived and been answered.
    if (endsAfter("answers")) return Outcome::Complete;
    if (!options_.sendClosingReply) {
        log_.Write("session %d: all blocks accepted; closing without a closing reply", number);
        return Outcome::Complete;
    }
    // The tool may already have closed; a failed send changes nothing for a device.
    SendAnswer(connection, options_.closingReply, "closing reply", number);
    log_.Write("session %d: all blocks accepted; closing reply sent", number);
    if (!reader.WaitForClose(5000)) {
        log_.Write("session %d: the tool kept the connection open for 5 s", number);
    }
    return Outcome::Complete;
}

}  // namespace devicesim
