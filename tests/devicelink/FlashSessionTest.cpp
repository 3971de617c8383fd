// The session open and the transfer steps against a scripted stream socket: every byte the
// tool sends, the login test and each failure's text and socket state.
#include <gtest/gtest.h>

#include <functional>

#include "devicelink/FlashSession.h"
#include "devicelink/StatusTexts.h"
#include "support/ScriptedSockets.h"

namespace zubrel {
namespace {

using testing::Bytes;
using testing::RecordingWindow;
using testing::ScriptedStreamSocket;
using testing::SocketOp;
using testing::ToBytes;

// Runs the session open and the block transfer calls against a socket scripted beforehand, so the
// exchange can be checked without a device. The fixture owns the socket and a recording window; a
// test queues replies or arms a failure, calls Open, then reads back what both recorded. Open
// sends the request, password and command lines, waits for a login reply and then sends the length
// line, so it succeeds when a reply is already queued. The transfer tests go on with the same
// socket, which a successful open leaves connected, and queue the device's answers after Open.
const std::string kLogin =
    std::string("GET /Program.htm\r\n\r\n") + "queuewarbling\r\n" + "Flash\r\n";

class OpenFlashSessionTest : public ::testing::Test {
protected:
    // 1 when the session stands, else 0; the whole end is kept in `last`.
    int Open(std::int32_t payloadLength = 256, const std::string& password = "queuewarbling") {
        last = OpenFlashSession(socket, window, "198.18.0.2", password, payloadLength, 80);
        return last.outcome == ProgramOutcome::Succeeded ? 1 : 0;
    }

    ScriptedStreamSocket socket;
    RecordingWindow window;
    ProgramEnd last;
};

TEST_F(OpenFlashSessionTest, LogsInAndAnnouncesThePayloadLength) {
    socket.QueueText("OK");

    EXPECT_EQ(Open(4096), 1);

    EXPECT_EQ(socket.SentText(), kLogin + "4096\r\n");
    // Each line goes out in a send of its own: 16 characters and two CRLF pairs make 20, the
    // 13-character password with CRLF 15, Flash with CRLF 7, and 4096 with CRLF 6.
    EXPECT_EQ(socket.SendSizes(), (std::vector<int>{20, 15, 7, 6}));
    EXPECT_EQ(socket.ConnectedAddress(), "198.18.0.2");
    EXPECT_EQ(socket.ConnectedPort(), 80);
    ASSERT_EQ(socket.Receives().size(), 1u);
    EXPECT_EQ(socket.Receives()[0].limit, 16u);
    EXPECT_TRUE(socket.IsOpen());
    EXPECT_TRUE(window.Texts().empty());
    EXPECT_EQ(window.Pumps(), 3);
}

TEST_F(OpenFlashSessionTest, PumpsAfterCreateAfterConnectAndAfterTheLoginReply) {
    socket.QueueText("OK");
    std::vector<std::string> sentAtPump;
    window.OnPump([&] { sentAtPump.push_back(socket.SentText()); });

    Open();

    // The third entry ends with the command line and lacks the length line, which pins the length
    // to after the pump that follows the login reply.
    EXPECT_EQ(sentAtPump, (std::vector<std::string>{"", "", kLogin}));
}

struct LineCase {
    const char* name;
    std::string password;
    std::int32_t payloadLength;
    std::string expectedTail;  // after the request line
};

class OpenFlashSessionLineTest : public OpenFlashSessionTest,
                                 public ::testing::WithParamInterface<LineCase> {};

TEST_P(OpenFlashSessionLineTest, SendsThePasswordAndLengthLinesAsTheirCharactersAlone) {
    const LineCase& c = GetParam();
    socket.QueueText("OK");

    ASSERT_EQ(Open(c.payloadLength, c.password), 1);

    EXPECT_EQ(socket.SentText(), "GET /Program.htm\r\n\r\n" + c.expectedTail);
    const std::size_t digits = std::to_string(c.payloadLength).size();
    // The count is worked out from the inputs, apart from the expected text, so a terminator or
    // padding sent along with a line would show. For length 131072 and the 13-character password
    // it is 20 + 15 + 7 + 8 = 50.
    EXPECT_EQ(socket.SentBytes().size(), 20 + (c.password.size() + 2) + 7 + (digits + 2));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, OpenFlashSessionLineTest,
    ::testing::Values(
        LineCase{"DefaultPassword", "queuewarbling", 256, "queuewarbling\r\nFlash\r\n256\r\n"},
        LineCase{"EmptyPassword", "", 256, "\r\nFlash\r\n256\r\n"},
        LineCase{"LongestPassword", std::string(125, 'p'), 512,
                 std::string(125, 'p') + "\r\nFlash\r\n512\r\n"},
        LineCase{"ZeroLength", "queuewarbling", 0, "queuewarbling\r\nFlash\r\n0\r\n"},
        LineCase{"LargestLength", "queuewarbling", 131072, "queuewarbling\r\nFlash\r\n131072\r\n"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST_F(OpenFlashSessionTest, TakesAnyLoginReplyOfOneToSixteenBytes) {
    for (std::size_t size : {1u, 2u, 16u}) {
        ScriptedStreamSocket fresh;
        // Zero bytes show that the reply's content plays no part: what counts is that at least one
        // byte arrived.
        fresh.QueueBytes(Bytes(size, 0x00));
        EXPECT_EQ(OpenFlashSession(fresh, window, "198.18.0.2", "pw", 256, 80).outcome,
                  ProgramOutcome::Succeeded)
            << size;
    }
}

TEST_F(OpenFlashSessionTest, TakesAtMostSixteenBytesOfALongLoginReply) {
    socket.QueueBytes(Bytes(18, 'r'));

    ASSERT_EQ(Open(), 1);

    EXPECT_EQ(socket.Receives().at(0).result, 16);
}

// One way for the open to fail and the traces it must leave. The pumps and creates fields tell how
// far it got: a failed create leaves both at 0, a failed connect leaves both at 1.
struct FailureCase {
    const char* name;
    std::function<void(ScriptedStreamSocket&)> script;
    std::string status;  // empty: the status line is not written
    std::string sent;
    int pumps;
    int creates;
    // Tells a peer that stopped responding from one that refused, reset or closed. The status text
    // cannot: both connect failures below write the same one.
    bool silence = false;
};

class OpenFlashSessionFailureTest : public OpenFlashSessionTest,
                                    public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OpenFlashSessionFailureTest, ClosesTheSocketThenReportsTheReason) {
    const FailureCase& c = GetParam();
    c.script(socket);
    bool openWhenWritten = false;
    // Samples the socket at the moment the text is written, which checks the order of closing and
    // reporting. Looking at the socket after Open alone would pass with either order.
    window.OnText([&](WindowField, const std::string&) { openWhenWritten = socket.IsOpen(); });

    EXPECT_EQ(Open(), 0);

    EXPECT_FALSE(socket.IsOpen());
    EXPECT_FALSE(openWhenWritten);
    EXPECT_EQ(window.Texts(),
              c.status.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.status});
    EXPECT_EQ(socket.SentText(), c.sent);
    EXPECT_EQ(window.Pumps(), c.pumps);
    EXPECT_EQ(socket.Creates(), c.creates);
    EXPECT_EQ(last.silence, c.silence);
}

// The break points 20 and 35 are the sizes of the first line and of the first two together (20 +
// 15), so the next send is the one that fails. A failed send of a login line leaves 2 pumps, while
// a failed receive leaves 3, because the pump after the receive runs whatever it returned.
INSTANTIATE_TEST_SUITE_P(
    Failures, OpenFlashSessionFailureTest,
    ::testing::Values(
        FailureCase{"CreateFails", [](auto& s) { s.FailNext(SocketOp::Create); },
                    status::kSocketCreateError, "", 0, 0},
        FailureCase{"ConnectFails", [](auto& s) { s.FailNext(SocketOp::Connect); },
                    status::kConnectError, "", 1, 1},
        FailureCase{"ConnectGivesUpOnSilence", [](auto& s) { s.SilenceNext(SocketOp::Connect); },
                    status::kConnectError, "", 1, 1, true},
        // A device that resets right after accepting fails these sends: the run has ended
        // and says so.
        FailureCase{"RequestLineSendFails", [](auto& s) { s.FailNext(SocketOp::Send); },
                    status::kLoginError, "", 2, 1},
        FailureCase{"PasswordLineSendFails", [](auto& s) { s.BreakAfterSentBytes(20); },
                    status::kLoginError, "GET /Program.htm\r\n\r\n", 2, 1},
        FailureCase{"CommandLineSendFails", [](auto& s) { s.BreakAfterSentBytes(35); },
                    status::kLoginError, "GET /Program.htm\r\n\r\nqueuewarbling\r\n", 2, 1},
        FailureCase{"RequestLineSendGivesUpOnSilence",
                    [](auto& s) { s.SilenceNext(SocketOp::Send); }, status::kLoginError, "", 2, 1,
                    true},
        FailureCase{"LoginReplyNeverComes", [](auto& s) { s.QueueSilence(); }, status::kLoginError,
                    kLogin, 3, 1, true},
        FailureCase{"DeviceClosesInsteadOfALoginReply", [](auto& s) { s.QueueClose(); },
                    status::kLoginError, kLogin, 3, 1},
        FailureCase{"LoginReceiveFails", [](auto& s) { s.QueueReset(); }, status::kLoginError,
                    kLogin, 3, 1},
        FailureCase{"LengthLineSendFails",
                    [](auto& s) {
                        s.QueueText("OK");
                        // The three login lines take 42 bytes, so they go out whole and the length
                        // line fails, after the reply was accepted. It is still reported as a
                        // login error.
                        s.BreakAfterSentBytes(kLogin.size());
                    },
                    status::kLoginError, kLogin, 3, 1}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(OpenFlashSessionTest, ASecondOpenAfterAFailedOneCreatesTheSocketAnew) {
    socket.QueueClose();
    ASSERT_EQ(Open(), 0);
    // Armed once the first open has already connected, so it hits the second. The first open ended
    // in a login error, so the connect error in the window must come from the second.
    socket.FailNext(SocketOp::Connect);
    EXPECT_EQ(Open(), 0);
    EXPECT_EQ(socket.Creates(), 2);
    EXPECT_EQ(window.Field(), status::kConnectError);
}

TEST_F(OpenFlashSessionTest, TransferStepsSendOneBlockAndReadTwoThenSixteenBytes) {
    socket.QueueText("OK");
    ASSERT_EQ(Open(), 1);
    Bytes block(256);
    // Every byte value occurs once and in order, including 0, CR and LF, so a block handled as
    // text, cut short or reordered would not match.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
    socket.QueueText(" x");
    socket.QueueText("closing reply is long");

    EXPECT_TRUE(SendBlock(socket, block.data()));
    std::uint8_t answer[kAnswerBufferSize] = {};
    EXPECT_EQ(ReceiveBlockAnswer(socket, answer), 2);
    EXPECT_EQ(answer[0], ' ');
    // The queued text has 21 characters, of which 16 are taken. The read reuses the buffer, so the
    // block answer has to be checked before it.
    EXPECT_EQ(ReceiveClosingReply(socket, answer), 16);

    EXPECT_EQ(Bytes(socket.SentBytes().end() - 256, socket.SentBytes().end()), block);
    EXPECT_EQ(socket.Receives().at(1).limit, 2u);
    EXPECT_EQ(socket.Receives().at(2).limit, 16u);
}

// One device behaviour during the two-byte answer and what the read returns: 2 when whole, 0 when
// the peer closes part way, -1 on a reset or silence. A lone first byte is not reported as 1 here,
// since 1 stands for a rejection, as BlockRejectionTest shows.
struct AnswerCase {
    const char* name;
    std::function<void(ScriptedStreamSocket&)> device;
    int result;
    std::string answer;  // what landed in the buffer, when the read ended whole
};

class BlockAnswerTest : public OpenFlashSessionTest,
                        public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(BlockAnswerTest, ReadsBothBytesHoweverTheStreamSplitsThem) {
    const AnswerCase& c = GetParam();
    socket.QueueText("OK");
    ASSERT_EQ(Open(), 1);
    c.device(socket);
    socket.QueueText("+\r");  // the next block's answer must stay in the stream

    std::uint8_t answer[kAnswerBufferSize] = {};
    EXPECT_EQ(ReceiveBlockAnswer(socket, answer), c.result);
    if (c.result == 2) {
        EXPECT_EQ(std::string(answer, answer + 2), c.answer);
        // Both bytes of this answer arrive together, so the read returns 2 although + is a
        // rejection code. The count alone does not mean acceptance; the caller has to look at the
        // first byte.
        EXPECT_EQ(ReceiveBlockAnswer(socket, answer), 2);
        EXPECT_EQ(answer[0], '+');
    }
}

// Each answer here starts with a space, which makes the read go on for the second byte; the
// rejection codes further down stop it at the first.
INSTANTIATE_TEST_SUITE_P(
    Splits, BlockAnswerTest,
    ::testing::Values(AnswerCase{"InOneSegment", [](auto& s) { s.QueueText(" \r"); }, 2, " \r"},
                      AnswerCase{"InTwoSegments",
                                 [](auto& s) { s.QueueBytesOneByOne(ToBytes(" \r")); }, 2, " \r"},
                      AnswerCase{"ClosedAfterTheFirstByte",
                                 [](auto& s) {
                                     s.QueueText(" ");
                                     s.QueueClose();
                                 },
                                 0, ""},
                      AnswerCase{"ResetAfterTheFirstByte",
                                 [](auto& s) {
                                     s.QueueText(" ");
                                     s.QueueReset();
                                 },
                                 -1, ""},
                      AnswerCase{"SilentAfterTheFirstByte",
                                 [](auto& s) {
                                     s.QueueText(" ");
                                     s.QueueSilence();
                                 },
                                 -1, ""}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

class BlockRejectionTest : public OpenFlashSessionTest,
                           public ::testing::WithParamInterface<char> {};

// A rejection is final at its first byte: the device may send nothing more and hold the
// connection open.
TEST_P(BlockRejectionTest, EndsTheReadWithoutWaitingForTheSecondByte) {
    socket.QueueText("OK");
    ASSERT_EQ(Open(), 1);
    socket.QueueText(std::string(1, GetParam()));
    // A read that went on after the first byte would run into this silence and return -1, as in
    // SilentAfterTheFirstByte.
    socket.QueueSilence();

    std::uint8_t answer[kAnswerBufferSize] = {};
    EXPECT_EQ(ReceiveBlockAnswer(socket, answer), 1);
    EXPECT_EQ(answer[0], GetParam());
    EXPECT_FALSE(socket.LastFailureWasSilence());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, BlockRejectionTest, ::testing::Values('+', '*', '?'),
    [](const ::testing::TestParamInfo<char>& info) {
        // GoogleTest allows letters, digits and underscores in these names, so the codes are
        // spelled as words. Names must also be unique: a further code needs its own branch, or it
        // would share the last name.
        return std::string(info.param == '+' ? "WrongProduct"
                           : info.param == '*' ? "FlashFailed"
                                               : "UnknownCode");
    });

TEST_F(OpenFlashSessionTest, ABlockThatCannotBeSentWholeIsReported) {
    socket.QueueText("OK");
    ASSERT_EQ(Open(), 1);
    // The break falls inside the 256-byte block, so part of it goes out before the failure, and a
    // partial send must not count as success.
    socket.BreakAfterSentBytes(100);
    Bytes block(256, 7);
    EXPECT_FALSE(SendBlock(socket, block.data()));
}

}  // namespace
}  // namespace zubrel
