// The Program command against scripted sockets and a recording window: every outcome's text,
// the bytes the device receives, the progress bar and the session socket's state at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "devicelink/ProgramCommand.h"
#include "devicelink/StatusTexts.h"
#include "support/ScriptedSockets.h"
#include "support/TempDir.h"

namespace zubrel {
namespace {

using testing::Bytes;
using testing::MakeImage;
using testing::RecordingWindow;
using testing::ScriptedDatagramSocket;
using testing::ScriptedStreamSocket;
using testing::SocketOp;

// Where two byte streams first differ, or npos; keeps a failure message short.
std::size_t FirstDifference(const std::string& actual, const std::string& expected) {
    // The four-iterator form stops at the end of the shorter string, so streams of different
    // length can be compared without reading past either one.
    const auto [a, e] =
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    // Both iterators must be at their end for the streams to count as equal. If one is only a
    // prefix of the other, the shorter length comes back: "abc" against "abcd" gives 3, not npos.
    return a == actual.end() && e == expected.end() ? std::string::npos
                                                    : static_cast<std::size_t>(a - actual.begin());
}

// Everything sent before the login reply is read: 20 bytes of request, 15 of password line and 7
// of "Flash" line, 42 in all. The payload length line is left out because it depends on the image,
// so cases add its size themselves, for instance 6 for "2048\r\n". The password has to stay the
// same as the defaults of Run and ExpectedStream.
const std::string kLogin =
    std::string("GET /Program.htm\r\n\r\n") + "queuewarbling\r\n" + "Flash\r\n";
const Bytes kDeviceReply = {0x00, 0x01, 0x30, 0x39, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Public, so that the tables of cases can script the device through it.
class ProgramCommandTest : public ::testing::Test {
public:
    // Gives the session a known port, which OpensTheSessionToTheTargetAddressAndSessionPort looks
    // for on the connected socket.
    ProgramCommandTest() { settings.sessionPort = 8080; }

    // A signed image of `count` bytes, as Load BIN would leave it.
    void Load(std::int32_t count) {
        // The source bytes are kept beside the image because ExpectedStream works out the device's
        // bytes from them rather than from the image under test. A test that calls image.Replace
        // directly leaves imageBytes behind, so ExpectedStream would then describe the wrong
        // payload.
        imageBytes = MakeImage(static_cast<std::size_t>(count));
        image.Replace(imageBytes.data(), count);
    }
    // These replies are queued without an origin of their own. Two of them already count as two
    // devices and end the run with the multiple-devices text; cases that care about address or
    // port queue their replies themselves.
    void Devices(int count) {
        for (int i = 0; i < count; ++i) discovery.QueueReply(kDeviceReply);
    }
    // One device that takes the login and answers `blocks` blocks with "code, second byte".
    void AcceptingDevice(int blocks, const std::string& answer = "  ") {
        // The session texts have to be queued in the order the command reads them: login reply,
        // one answer per block, then the closing reply. With one block too few, "DONE" would be
        // read as a block's answer.
        Devices(1);
        session.QueueText("LOGIN OK");
        for (int i = 0; i < blocks; ++i) session.QueueText(answer);
        session.QueueText("DONE");
    }
    // Follows the image as it is now, so Load must come first when the result is used to script a
    // device.
    int Blocks() const { return image.PayloadLength() / 256; }

    // Runs the command once on the fixture's current state, so image, settings, target and socket
    // scripts must be in place before the call. An empty optional stands for a password setting
    // that could not be used. A test may call it twice: sockets, window and pauses then carry on
    // from the first run, while `end` is overwritten.
    void Run(const std::optional<std::string>& password = "queuewarbling") {
        const ProgramContext context{window,
                                     image,
                                     discovery,
                                     session,
                                     settings,
                                     target,
                                     password,
                                     [this](std::chrono::milliseconds duration) {
                                         // The pause is recorded instead of slept, so tests take
                                         // no real time. As this runs in the middle of the
                                         // command, it is also the place to sample how many
                                         // session sockets exist and which text is showing at that
                                         // moment.
                                         pauses.push_back(duration);
                                         createdAtPause = session.Creates();
                                         statusAtPause = window.Field();
                                         return true;
                                     }};
        end = RunProgramCommand(context);
    }

    // The bytes a device must receive for this image, length line and blocks included.
    std::string ExpectedStream(const std::string& password = "queuewarbling") const {
        // Rebuilt from the request format and imageBytes, independently of what the command sent:
        // request, password line, "Flash" line, decimal payload length, then the payload with
        // nothing between the blocks.
        std::string stream = std::string("GET /Program.htm\r\n\r\n") + password + "\r\nFlash\r\n" +
                             std::to_string(image.PayloadLength()) + "\r\n";
        for (std::int32_t i = 0; i < image.PayloadLength(); ++i) {
            // The payload begins after the image's first 16 bytes, so payload byte 0 is image byte
            // 16.
            const std::size_t at = 16 + static_cast<std::size_t>(i);
            // Payload positions beyond the loaded bytes, or beyond the image buffer, are expected
            // as zeros. With 131072 bytes loaded the payload is also 131072 long, so its last 16
            // positions map to 131072 and up and are zero. The second test matters when more was
            // loaded than the buffer holds.
            const bool loaded = at < imageBytes.size() && at < image::kImageBufferSize;
            stream += static_cast<char>(loaded ? imageBytes[at] : 0);
        }
        return stream;
    }

    // The scripted sockets hold queues that a run consumes and logs that grow over runs, so a test
    // with two runs has to note where the first one ended.
    ScriptedDatagramSocket discovery;
    ScriptedStreamSocket session;
    RecordingWindow window;
    image::ImageState image;
    Bytes imageBytes;
    DeviceLinkSettings settings;
    // AnswerAt replies from this address, and the session is expected to connect to it. Changing
    // it in a test must happen before the replies are scripted or the command is run.
    std::string target = "198.18.0.2";
    std::vector<std::chrono::milliseconds> pauses;
    // Stays at -1 when the pause never ran, which tells that apart from a pause at which no
    // session socket had been created yet (0).
    int createdAtPause = -1;
    std::string statusAtPause;
    ProgramEnd end;
};

// One scripted run and what it must leave behind. The bar and address expectations in the table
// assume the 2064-byte image that the test loads.
struct OutcomeCase {
    const char* name;
    std::function<void(ProgramCommandTest&)> script;  // the image holds 8 blocks
    std::string status;
    std::int32_t barAt;    // -1: the bar is never moved
    // It is also true for cases where creating or connecting the socket fails, because the pause
    // comes before both. False additionally demands that no session socket was ever created.
    bool loggedIn;         // the pause ran and a session was opened
    bool silence = false;  // the run gave up on a silent device
};

class ProgramOutcomeTest : public ProgramCommandTest,
                           public ::testing::WithParamInterface<OutcomeCase> {};

// Runs one row of the table and checks what the user sees, what the command returns and what the
// sockets were left with. The image is 16 + 8 * 256 = 2064 bytes, so the length line is "2048\r\n"
// and the block offsets run from 16 to 1808.
TEST_P(ProgramOutcomeTest, EndsWithItsTextAndBothSocketsClosed) {
    const OutcomeCase& c = GetParam();
    Load(16 + 8 * 256);
    c.script(*this);

    Run();

    EXPECT_EQ(window.Field(), c.status);
    // The returned outcome must map to the same text the window shows, so the two ways of
    // reporting a result cannot drift apart.
    EXPECT_EQ(OutcomeText(end.outcome), c.status);
    EXPECT_EQ(end.silence, c.silence);
    EXPECT_EQ(window.Position(), c.barAt < 0 ? 0 : c.barAt);
    // A position of 0 alone would not show whether the bar had been set to 0 or left alone, so the
    // list of moves must be empty as well.
    if (c.barAt < 0) {
        EXPECT_TRUE(window.Positions().empty());
    }
    EXPECT_EQ(pauses.size(), c.loggedIn ? 1u : 0u);
    if (!c.loggedIn) {
        EXPECT_EQ(session.Creates(), 0);
    }
    EXPECT_FALSE(session.IsOpen());
    EXPECT_FALSE(discovery.IsOpen());
    // Whatever the outcome, nothing but the expected stream ever went out.
    EXPECT_EQ(ExpectedStream().compare(0, session.SentBytes().size(), session.SentText()), 0);
    EXPECT_EQ(session.StarvedReceives(), 0);
}

// One device at the target address: it takes the login, accepts `rejected` blocks, then
// answers the next one with `answer`.
void AnswerAt(ProgramCommandTest& t, int rejected, const std::string& answer) {
    // The reply comes from the target itself, so the choice of device still succeeds when a case
    // queues a further reply from another address.
    t.discovery.QueueReply(kDeviceReply, {t.target, "eth0"});
    t.session.QueueText("OK");
    // `rejected` is the zero-based index of the block that gets `answer`, and the number of blocks
    // accepted before it. AnswerAt(t, 3, "+ ") accepts blocks 0 to 2 and refuses block 3, at
    // offset 784. When `answer` is itself "  ", that block is accepted as well and whatever is
    // queued next meets block 4.
    for (int i = 0; i < rejected; ++i) t.session.QueueText("  ");
    t.session.QueueText(answer);
}

// Bar positions are image offsets, 16 past the payload offset: 16 + 768 = 784 here and 16 + 1792 =
// 1808 for the last of the eight blocks.
constexpr std::int32_t kBlock3 = 16 + 3 * 256;
constexpr std::int32_t kLastBlock = 16 + 7 * 256;

// The bar moves to a block before its answer is read, so a refused block is the one the bar stands
// on. The first byte of an answer decides: space accepts, '+' means incorrect ROM, '*' means flash
// failed, and the other codes tried, 'A' and zero, give the unknown error. The zero code needs a
// string built with an explicit length, since a plain literal would end at the NUL.
const std::vector<OutcomeCase> kOutcomes = {
    OutcomeCase{"NoDevice", [](auto&) {}, status::kNoDevice, -1, false},
    OutcomeCase{"DiscoveryCannotStart",
                [](auto& t) { t.discovery.FailNext(SocketOp::StartSocketLayer); },
                status::kNoDevice, -1, false},
    OutcomeCase{"DiscoverySocketCannotOpen", [](auto& t) { t.discovery.FailNext(SocketOp::Open); },
                status::kNoDevice, -1, false},
    OutcomeCase{"TwoDevices", [](auto& t) { t.Devices(2); }, status::kMultipleDevices, -1, false},
    OutcomeCase{"ThreeDevices", [](auto& t) { t.Devices(3); }, status::kMultipleDevices, -1, false},
    OutcomeCase{"EveryBlockAccepted", [](auto& t) { t.AcceptingDevice(8); }, status::kSucceed,
                kLastBlock, true},
    OutcomeCase{"NoClosingReplyBeforeTheDeviceCloses",
                [](auto& t) {
                    // Seven accepted blocks plus an accepting answer make all eight. What follows
                    // takes the place of the closing reply, and a device that just closes there
                    // still counts as success.
                    AnswerAt(t, 7, "  ");
                    t.session.QueueClose();
                },
                status::kSucceed, kLastBlock, true},
    OutcomeCase{"WrongProductAtTheFirstBlock", [](auto& t) { AnswerAt(t, 0, "+ "); },
                status::kIncorrectRom, 16, true},
    OutcomeCase{"WrongProductAtALaterBlock", [](auto& t) { AnswerAt(t, 3, "+ "); },
                status::kIncorrectRom, kBlock3, true},
    OutcomeCase{"FlashFailedAtTheFirstBlock", [](auto& t) { AnswerAt(t, 0, "* "); },
                status::kFlashFailed, 16, true},
    OutcomeCase{"FlashFailedAtTheLastBlock", [](auto& t) { AnswerAt(t, 7, "**"); },
                status::kFlashFailed, kLastBlock, true},
    OutcomeCase{"OtherCodeAtTheFirstBlock", [](auto& t) { AnswerAt(t, 0, "A "); },
                status::kUnknownError, 16, true},
    OutcomeCase{"ZeroCodeAtALaterBlock", [](auto& t) { AnswerAt(t, 3, std::string("\0 ", 2)); },
                status::kUnknownError, kBlock3, true},
    OutcomeCase{"OnlyTheFirstByteIsTheCode", [](auto& t) { t.AcceptingDevice(8, " +"); },
                status::kSucceed, kLastBlock, true},
    OutcomeCase{"ConnectRefused",
                [](auto& t) {
                    // The device must be found first, otherwise the run would end with the
                    // no-device text and never reach the failing connect.
                    t.Devices(1);
                    t.session.FailNext(SocketOp::Connect);
                },
                status::kConnectError, -1, true},
    OutcomeCase{"SessionSocketCannotBeCreated",
                [](auto& t) {
                    t.Devices(1);
                    t.session.FailNext(SocketOp::Create);
                },
                status::kSocketCreateError, -1, true},
    OutcomeCase{"LoginRefused",
                [](auto& t) {
                    // With nothing queued before it, the close meets the read of the login reply.
                    // A connection closed there is a login error, not a transfer error, and the
                    // bar has not moved.
                    t.Devices(1);
                    t.session.QueueClose();
                },
                status::kLoginError, -1, true},
    OutcomeCase{"LoginBroken",
                [](auto& t) {
                    t.Devices(1);
                    t.session.QueueReset();
                },
                status::kLoginError, -1, true},
    OutcomeCase{"ResetRightAfterAcceptingFailsALineSend",
                [](auto& t) {
                    // The first send on the session belongs to the login, so its failure is
                    // reported as a login error although the connect itself worked.
                    t.Devices(1);
                    t.session.FailNext(SocketOp::Send);
                },
                status::kLoginError, -1, true},
    OutcomeCase{"LoginReplyNeverComes",
                [](auto& t) {
                    // Same text as a refused login; only the silence flag tells that the device
                    // said nothing rather than closing or resetting.
                    t.Devices(1);
                    t.session.QueueSilence();
                },
                status::kLoginError, -1, true, true},
    OutcomeCase{"ConnectNeverCompletes",
                [](auto& t) {
                    t.Devices(1);
                    t.session.SilenceNext(SocketOp::Connect);
                },
                status::kConnectError, -1, true, true},
    OutcomeCase{"ABlockAnswerNeverComes",
                [](auto& t) {
                    // Blocks 0 to 3 are accepted, so the silence falls on block 4, at 784 + 256 =
                    // 1040.
                    AnswerAt(t, 3, "  ");
                    t.session.QueueSilence();
                },
                status::kTransferError, kBlock3 + 256, true, true},
    OutcomeCase{"ABlockNeverLeavesBecauseTheDeviceStopsReading",
                [](auto& t) {
                    AnswerAt(t, 3, "  ");
                    // The hook captures the fixture, not the script's own locals, so it stays
                    // valid after the script has returned and the run makes its sends.
                    t.session.OnSend([&t](const Bytes&) {
                        // 42 bytes of login, 6 of length line and four blocks make 1072. That
                        // total is reached once block 3 is out, so the send that goes silent is
                        // block 4's. The bar is still expected at block 4, since it moves even if
                        // the block could not leave.
                        if (t.session.SentBytes().size() == kLogin.size() + 6 + 4 * 256) {
                            t.session.SilenceNext(SocketOp::Send);
                        }
                    });
                },
                status::kTransferError, kBlock3 + 256, true, true},
    OutcomeCase{"TheClosingReplyNeverComes",
                [](auto& t) {
                    // All eight blocks were accepted, so a missing closing reply changes nothing:
                    // the run succeeds and does not report silence, unlike a missing block answer.
                    AnswerAt(t, 7, "  ");
                    t.session.QueueSilence();
                },
                status::kSucceed, kLastBlock, true},
    OutcomeCase{"FirstBlockCannotBeSent",
                [](auto& t) {
                    t.Devices(1);
                    t.session.QueueText("OK");
                    // Login and length line fit within 48 bytes and the break follows, so block 0
                    // is the first thing that cannot leave. The bar is expected at 16
                    // nevertheless.
                    t.session.BreakAfterSentBytes(kLogin.size() + 6);
                },
                status::kTransferError, 16, true},
    OutcomeCase{"LaterBlockCannotBeSent",
                [](auto& t) {
                    AnswerAt(t, 3, "  ");
                    // 48 + 1024 + 100 = 1172 breaks the connection 100 bytes into block 4, which
                    // covers a block that leaves only in part.
                    t.session.BreakAfterSentBytes(kLogin.size() + 6 + 4 * 256 + 100);
                },
                status::kTransferError, kBlock3 + 256, true},
    OutcomeCase{"DeviceClosesInsteadOfAnAnswer",
                [](auto& t) {
                    AnswerAt(t, 3, "  ");
                    t.session.QueueClose();
                },
                status::kTransferError, kBlock3 + 256, true},
    OutcomeCase{"ConnectionResetMidTransfer",
                [](auto& t) {
                    // Blocks 0 to 5 are accepted and the reset meets block 6, at 16 + 1536 = 1552.
                    AnswerAt(t, 5, "  ");
                    t.session.QueueReset();
                },
                status::kTransferError, 16 + 6 * 256, true},
    OutcomeCase{"SingleByteAnswersOfTwoSpacesStillSucceed",
                [](auto& t) {
                    t.Devices(1);
                    t.session.QueueText("OK");
                    // Sixteen single bytes are exactly eight answers of two. If one byte were
                    // taken as a whole answer, the blocks would use up only half of them.
                    t.session.QueueBytesOneByOne(Bytes(16, ' '));
                    t.session.QueueText("DONE");
                },
                status::kSucceed, kLastBlock, true},
    // Each answer is read whole, so its second byte is never taken for the next code.
    OutcomeCase{"AnswersInSingleBytesAreReadWhole",
                [](auto& t) {
                    t.Devices(1);
                    t.session.QueueText("OK");
                    for (int i = 0; i < 8; ++i) t.session.QueueBytesOneByOne({' ', '*'});
                    t.session.QueueText("DONE");
                },
                status::kSucceed, kLastBlock, true},
    OutcomeCase{"ARefusedLastBlockInSingleBytesIsNoClosingReply",
                [](auto& t) {
                    // Seven blocks are accepted and the eighth is refused, with the bytes arriving
                    // one at a time. The '+' has to be judged as the last block's code; read as
                    // the closing reply it would be ignored and the run would end in success.
                    t.Devices(1);
                    t.session.QueueText("OK");
                    for (int i = 0; i < 7; ++i) t.session.QueueBytesOneByOne({' ', '\r'});
                    t.session.QueueBytesOneByOne({'+', '\r'});
                },
                status::kIncorrectRom, kLastBlock, true},
    OutcomeCase{"ClosedAfterTheFirstByteOfAnAnswer",
                [](auto& t) {
                    // A lone space is not yet an answer. The second byte never arrives because the
                    // device closes, so block 3 fails as a transfer error even though the code it
                    // did send would have accepted it.
                    AnswerAt(t, 3, " ");
                    t.session.QueueClose();
                },
                status::kTransferError, kBlock3, true},
    OutcomeCase{"TwoDevicesOneOfThemTheTarget",
                [](auto& t) {
                    // A second device elsewhere does not stop the run, because exactly one reply
                    // comes from the target address; the session goes there.
                    t.discovery.QueueReply(kDeviceReply, {"198.18.0.7", "eth1"});
                    AnswerAt(t, 7, "  ");
                    t.session.QueueText("DONE");
                },
                status::kSucceed, kLastBlock, true},
    // Wired and Wi-Fi on one LAN: the device answers each port's probe, with one link-layer
    // address on both.
    OutcomeCase{"OneDeviceAnsweringTwoPortsIsOneDevice",
                [](auto& t) {
                    // Neither reply comes from the target, so the run goes on only if both are
                    // recognised as one device. Without the equal link-layer addresses this would
                    // end as several devices.
                    t.discovery.SetInterfaces({{"eth0", 2, "198.18.0.1"}, {"eth1", 3, "198.18.0.3"}});
                    t.discovery.SetNeighbour("eth0", "198.18.0.7", "02:00:00:00:00:07");
                    t.discovery.SetNeighbour("eth1", "198.18.0.7", "02:00:00:00:00:07");
                    t.discovery.QueueReply(kDeviceReply, {"198.18.0.7", "eth0"});
                    t.discovery.QueueReply(kDeviceReply, {"198.18.0.7", "eth1"});
                    t.session.QueueText("OK");
                    for (int i = 0; i < 8; ++i) t.session.QueueText("  ");
                    t.session.QueueText("DONE");
                },
                status::kSucceed, kLastBlock, true},
    OutcomeCase{"LongLoginReplyIsReadOnAsTheFirstAnswer",
                [](auto& t) {
                    t.Devices(1);
                    // The login reply takes at most 16 bytes, here up to 'f'. The remaining "+x"
                    // stays in the stream and is read as block 0's answer, hence the incorrect ROM
                    // text with the bar at 16.
                    t.session.QueueText("0123456789abcdef+x");
                },
                status::kIncorrectRom, 16, true}};

INSTANTIATE_TEST_SUITE_P(Outcomes, ProgramOutcomeTest, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and made of letters and digits only.
                             return info.param.name;
                         });

TEST_F(ProgramCommandTest, SendsEachBlockThenShowsItAndLetsTheWindowWorkBeforeReadingItsAnswer) {
    Load(16 + 2 * 256);
    AcceptingDevice(2);
    std::vector<std::size_t> sentAtPump;
    window.OnPump([&] { sentAtPump.push_back(session.SentBytes().size()); });

    Run();

    const std::vector<std::string> expected = {
        "status Waiting for Login...",
        "pump",  // session socket created
        "pump",  // connected
        "pump",  // login reply read
        "pos 16",
        "status Now Programming Address = 0000",
        "pump",
        "pos 272",
        "status Now Programming Address = 0100",
        "pump",
        "status Succeed !!",
        "pump",
    };
    EXPECT_EQ(window.Log(), expected);
    EXPECT_EQ(window.BlockAddresses(), (std::vector<std::int32_t>{0x0000, 0x0100}));
    // Each block is already on its way when the window gets its turn.
    const std::size_t opened = kLogin.size() + 5;
    EXPECT_EQ(sentAtPump, (std::vector<std::size_t>{0, 0, kLogin.size(), opened + 256, opened + 512,
                                                    opened + 512}));
    // Login reply, two answers of at most 2 bytes, the closing reply of at most 16.
    ASSERT_EQ(session.Receives().size(), 4u);
    EXPECT_EQ(session.Receives()[1].limit, 2u);
    EXPECT_EQ(session.Receives()[2].limit, 2u);
    EXPECT_EQ(session.Receives()[3].limit, 16u);
}

TEST_F(ProgramCommandTest, PausesTwoSecondsAfterWaitingForLoginBeforeTheSession) {
    Load(300);
    // Blocks() needs the image, so the device is scripted after Load.
    AcceptingDevice(Blocks());

    Run();

    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
    // At the pause the waiting text is already showing, but no session socket exists yet.
    EXPECT_EQ(createdAtPause, 0);
    EXPECT_EQ(statusAtPause, status::kWaitingForLogin);
}

TEST_F(ProgramCommandTest, OpensTheSessionToTheTargetAddressAndSessionPort) {
    Load(300);
    AcceptingDevice(Blocks());

    Run();

    EXPECT_EQ(session.ConnectedAddress(), "198.18.0.2");
    EXPECT_EQ(session.ConnectedPort(), 8080);
    // Only the session goes to the configured target; discovery starts with a broadcast. Using
    // at() makes a run without a probe fail the test instead of reading past the end.
    EXPECT_EQ(discovery.SentDatagrams().at(0).address, "255.255.255.255");
}

class ProgramImageSizeTest : public ProgramCommandTest,
                             public ::testing::WithParamInterface<std::int32_t> {};

// Compares the complete stream for one image size and checks that the bar visits the start of each
// block once, in order.
TEST_P(ProgramImageSizeTest, DeliversThePayloadByteForByteAndLeavesTheBarAtTheLastBlock) {
    Load(GetParam());
    AcceptingDevice(Blocks());

    Run();

    ASSERT_EQ(window.Field(), status::kSucceed);
    EXPECT_EQ(FirstDifference(session.SentText(), ExpectedStream()), std::string::npos);
    const std::size_t digits = std::to_string(image.PayloadLength()).size();
    // Counts the bytes by hand as a check on ExpectedStream itself: request, password line,
    // "Flash" line, length digits with their line end, then whole blocks only.
    EXPECT_EQ(session.SentBytes().size(),
              20 + 15 + 7 + (digits + 2) + 256 * static_cast<std::size_t>(Blocks()));
    std::vector<std::int32_t> positions;
    for (std::int32_t offset = 16; offset < image.PayloadLength(); offset += 256) {
        positions.push_back(offset);
    }
    EXPECT_EQ(window.Positions(), positions);
    // With n blocks the payload is 256n long and the last block starts at 16 + 256(n - 1) = 256n -
    // 240. For two blocks that is 512 - 240 = 272.
    EXPECT_EQ(window.Position(), image.PayloadLength() - 240);
    EXPECT_FALSE(session.IsOpen());
}

// The sizes sit on block edges: 17 is a single payload byte, 273 is one byte more than a block,
// 4112 and 130832 fill 16 and 511 blocks exactly, and 131072 leaves the last block 16 bytes short.
// 200000 goes beyond the largest payload, 131072.
INSTANTIATE_TEST_SUITE_P(Sizes, ProgramImageSizeTest,
                         ::testing::Values(17, 273, 4112, 130832, 131072, 200000));

TEST_F(ProgramCommandTest, TheLargestPayloadShowsEveryAddressUpTo1FF00) {
    Load(131072);
    AcceptingDevice(512);

    Run();

    const std::vector<std::string> texts = window.Texts();
    // One waiting text, one address per block and the final text. Asserted, because the indexing
    // below relies on it.
    ASSERT_EQ(texts.size(), 1u + 512u + 1u);
    for (int k = 0; k < 512; ++k) {
        char expected[40];
        // %04X sets a minimum width, not a maximum: block 31 gives 1F00 in four digits, and from
        // block 256 on the address grows to five, ending at 511 * 256 = 1FF00.
        std::snprintf(expected, sizeof expected, "Now Programming Address = %04X", k * 256);
        ASSERT_EQ(texts[1 + k], expected);
    }
    EXPECT_EQ(texts[1 + 0x1F], "Now Programming Address = 1F00");
    EXPECT_EQ(texts[512], "Now Programming Address = 1FF00");
    // The length line follows the login directly, and it gives the padded payload length rather
    // than the 131056 bytes that were loaded after the header.
    EXPECT_EQ(session.SentText().substr(kLogin.size(), 8), "131072\r\n");
    // The last block starts at image offset 130832 and ends in 16 zero bytes.
    const std::string last = session.SentText().substr(session.SentBytes().size() - 256);
    // The 240 bytes left in the image come first, then the padding. Comparing inside EXPECT_TRUE
    // keeps a failure from printing the raw bytes.
    EXPECT_TRUE(last.substr(0, 240) == std::string(imageBytes.begin() + 130832, imageBytes.end()));
    EXPECT_TRUE(last.substr(240) == std::string(16, '\0'));
    EXPECT_EQ(window.Position(), 130832);
}

// One setup that must be turned down before discovery starts. `prepare` sets up the image; an
// empty password optional stands for a setting that could not be used.
struct RefusalCase {
    const char* name;
    std::function<void(ProgramCommandTest&)> prepare;
    std::optional<std::string> password;
    std::string status;
};

class ProgramRefusalTest : public ProgramCommandTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ProgramRefusalTest, RefusesBeforeAnythingGoesOnTheNetwork) {
    GetParam().prepare(*this);
    // A device stands ready, so a missing check would let the run go further and show in the
    // counters below instead of ending quietly with the no-device text.
    Devices(1);

    Run(GetParam().password);

    // The whole list of texts is compared, so the refusal must be the only one shown and the
    // waiting text must not have appeared before it.
    EXPECT_EQ(window.Texts(), std::vector<std::string>{GetParam().status});
    EXPECT_EQ(discovery.StartCalls(), 0);
    EXPECT_EQ(discovery.Opens(), 0);
    EXPECT_TRUE(discovery.SentDatagrams().empty());
    EXPECT_EQ(session.Creates(), 0);
    EXPECT_TRUE(pauses.empty());
    EXPECT_TRUE(window.Positions().empty());
}

// An image that passes the image check, so in the password cases the password is the only reason
// left to refuse.
const auto kSignedImage = [](ProgramCommandTest& t) { t.Load(4112); };

// The password travels as one line of the login, so a carriage return or line feed inside it would
// split that line. The NUL case passes an explicit length of 5; built from the bare literal, the
// string would end after "pa" and test nothing.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ProgramRefusalTest,
    ::testing::Values(RefusalCase{"NothingLoaded", [](auto&) {}, "queuewarbling",
                                  status::kNoValidImage},
                      RefusalCase{"HeaderOnlyImage", [](auto& t) { t.Load(16); }, "queuewarbling",
                                  status::kNoValidImage},
                      RefusalCase{"UnsignedImage",
                                  [](auto& t) {
                                      // Load always builds a signed image, so this case fills the
                                      // image directly. imageBytes stays empty, which is harmless
                                      // here as nothing is sent.
                                      const Bytes bytes = MakeImage(4112, 1, false);
                                      t.image.Replace(bytes.data(), 4112);
                                  },
                                  "queuewarbling", status::kNoValidImage},
                      RefusalCase{"PasswordTooLong", kSignedImage, std::string(126, 'p'),
                                  status::kPasswordSettingError},
                      RefusalCase{"PasswordWithCarriageReturn", kSignedImage, "pass\r",
                                  status::kPasswordSettingError},
                      RefusalCase{"PasswordWithLineFeed", kSignedImage, "pass\nFlash",
                                  status::kPasswordSettingError},
                      RefusalCase{"PasswordWithNul", kSignedImage, std::string("pa\0ss", 5),
                                  status::kPasswordSettingError},
                      RefusalCase{"PasswordSettingUnusable", kSignedImage, std::nullopt,
                                  status::kPasswordSettingError}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Which addresses answered, which one is configured, and whether the run may go on to open a
// session.
struct ChoiceCase {
    const char* name;
    std::vector<std::string> answeringFrom;  // one answer each, all through eth0
    std::string target;
    bool proceeds;
};

class TargetChoiceTest : public ProgramCommandTest,
                         public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(TargetChoiceTest, SeveralDevicesGoOnOnlyWhenExactlyOneAnsweredFromTheTarget) {
    const ChoiceCase& c = GetParam();
    for (const std::string& from : c.answeringFrom)
        discovery.QueueReply(kDeviceReply, {from, "eth0"});
    Load(16 + 256);
    // The session is scripted for one block whether or not the run should proceed. A run that
    // stops at the choice simply leaves these texts unread.
    session.QueueText("OK");
    session.QueueText(" \r");
    session.QueueText("done");

    target = c.target;

    Run();

    EXPECT_EQ(end.outcome != ProgramOutcome::MultipleDevices, c.proceeds);
    EXPECT_EQ(session.ConnectCalls(), c.proceeds ? 1 : 0);
    // When the run stops at the choice the pause never happens, so the sampled text keeps its
    // initial empty value.
    EXPECT_EQ(statusAtPause, c.proceeds ? status::kWaitingForLogin : "");
    if (!c.proceeds) {
        EXPECT_EQ(window.Field(), status::kMultipleDevices);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Choices, TargetChoiceTest,
    ::testing::Values(
        ChoiceCase{"TargetAmongTwo", {"198.18.0.11", "198.18.0.12"}, "198.18.0.12", true},
        ChoiceCase{
            "TargetAmongThree", {"198.18.0.11", "198.18.0.12", "198.18.0.13"}, "198.18.0.11", true},
        ChoiceCase{"NeitherIsTheTarget", {"198.18.0.11", "198.18.0.12"}, "198.18.0.99", false},
        ChoiceCase{"ShortDottedFormIsReadAsTheConnectReadsIt",
                   {"127.0.0.1", "198.18.0.12"},
                   "127.1",
                   true},
        ChoiceCase{
            "TheNameOfTheTargetResolvesToIt", {"127.0.0.1", "198.18.0.12"}, "localhost", true},
        ChoiceCase{"TheDefaultAddressIsNotAmongThem",
                   {"198.18.0.11", "198.18.0.12"},
                   "192.168.1.111",
                   false},
        ChoiceCase{
            "TwoUnitsAtTheTargetsAddress", {"198.18.0.111", "198.18.0.111"}, "198.18.0.111", false},
        ChoiceCase{"TwoUnitsAtTheTargetsAddressAmongOthers",
                   {"198.18.0.11", "198.18.0.12", "198.18.0.12"},
                   "198.18.0.12",
                   false},
        ChoiceCase{"TheTargetAmongOthersThatClash",
                   {"198.18.0.11", "198.18.0.12", "198.18.0.12"},
                   "198.18.0.11",
                   true},
        ChoiceCase{"OneDeviceElsewhereStillGoesToTheTarget", {"198.18.0.11"}, "198.18.0.12", true}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

// Like ChoiceCase, but with the port behind each answer and the link-layer addresses known there,
// and with the port the session must be bound to.
struct PortCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> answers;  // address, port
    std::vector<std::pair<std::string, std::string>> macs;     // port, link-layer address
    std::string target;
    bool proceeds;
    std::string boundTo;  // the port the session went out through; empty: the routing table's
};

class WindowPortTest : public ProgramCommandTest, public ::testing::WithParamInterface<PortCase> {};

// The window's rule holds on the count of units, behind whichever ports they answered.
TEST_P(WindowPortTest, GoesOnOnlyWithOneUnitAtTheTargetAndReachesItThroughItsPort) {
    const PortCase& c = GetParam();
    // Both interfaces must be known before the run, as the probes go out through them and the
    // answers name them.
    discovery.SetInterfaces({{"eth0", 2, "198.18.0.1"}, {"eth1", 3, "198.18.0.3"}});
    for (const auto& [address, port] : c.answers)
        discovery.QueueReply(kDeviceReply, {address, port});
    // Neighbours are registered for this one address only, the same as kFactory below; the two
    // have to be changed together. An entry in `macs` has no bearing on answers from other
    // addresses.
    for (const auto& [port, mac] : c.macs) discovery.SetNeighbour(port, "198.18.0.111", mac);
    Load(16 + 256);
    session.QueueText("OK");
    session.QueueText(" \r");
    session.QueueText("done");
    target = c.target;

    Run();

    EXPECT_EQ(window.Field(), c.proceeds ? status::kSucceed : status::kMultipleDevices);
    EXPECT_EQ(session.ConnectCalls(), c.proceeds ? 1 : 0);
    // An empty name is expected in two situations: the run was refused before a session, or it
    // went on without binding to a port.
    EXPECT_EQ(session.BoundInterface(), c.boundTo);
}

const std::string kFactory = "198.18.0.111";

// Answers from one address through two ports count as one unit only if both ports report the same
// link-layer address; different or unknown ones count as two and stop the run. The session is
// bound to the port when the unit there answered from the target. If the single unit answered from
// elsewhere, nothing is bound.
INSTANTIATE_TEST_SUITE_P(
    Ports, WindowPortTest,
    ::testing::Values(PortCase{"TwoUnitsAtTheTargetBehindTwoPorts",
                               {{kFactory, "eth0"}, {kFactory, "eth1"}},
                               {{"eth0", "02:00:00:00:00:0a"}, {"eth1", "02:00:00:00:00:0b"}},
                               kFactory,
                               false,
                               ""},
                      PortCase{"NoLinkLayerAddressToTellThemApart",
                               {{kFactory, "eth0"}, {kFactory, "eth1"}},
                               {},
                               kFactory,
                               false,
                               ""},
                      PortCase{"OneDeviceBehindBothPortsGoesThroughOneOfThem",
                               {{kFactory, "eth0"}, {kFactory, "eth1"}},
                               {{"eth0", "02:00:00:00:00:0a"}, {"eth1", "02:00:00:00:00:0a"}},
                               kFactory,
                               true,
                               "eth0"},
                      // However the routing table would send it: eth0 may hold a device that
                      // never answered.
                      PortCase{"TheOnlyUnitAtTheTargetGoesThroughItsPort",
                               {{"198.18.0.11", "eth0"}, {kFactory, "eth1"}},
                               {},
                               kFactory,
                               true,
                               "eth1"},
                      PortCase{"TheOneUnitElsewhereGoesToTheTargetTheRoutingTablesWay",
                               {{"198.18.0.11", "eth1"}},
                               {},
                               kFactory,
                               true,
                               ""}),
    [](const ::testing::TestParamInfo<PortCase>& info) { return info.param.name; });

// A failed bind must not fall back to an unbound connect, which could reach a different device at
// the same address through another port. No session texts are queued, since the run ends before
// the login.
TEST_F(ProgramCommandTest, ASessionThatCannotBeBoundToItsPortConnectsNowhere) {
    discovery.SetInterfaces({{"eth0", 2, "198.18.0.1"}, {"eth1", 3, "198.18.0.3"}});
    settings.probeInterface = "eth1";
    discovery.QueueReply(kDeviceReply, {target, "eth1"});
    session.FailNext(SocketOp::BindToInterface);
    Load(16 + 256);

    Run();

    EXPECT_EQ(window.Field(), status::kConnectError);
    EXPECT_EQ(session.BoundInterface(), "");
    EXPECT_EQ(session.ConnectCalls(), 0);
    EXPECT_FALSE(session.IsOpen());
}

// "1024\r\n" is 6 bytes long, so the expected total is login, length line and the two blocks sent
// up to the refusal. The extra queued text would show up as a fourth receive if a closing reply
// were still read.
TEST_F(ProgramCommandTest, ARejectedBlockClosesAtOnceWithoutReadingAClosingReply) {
    Load(16 + 4 * 256);
    AnswerAt(*this, 1, "+ ");
    session.QueueText("never read");

    Run();

    EXPECT_EQ(session.Receives().size(), 3u);  // login reply and two answers
    EXPECT_EQ(session.SentBytes().size(), kLogin.size() + 6 + 2 * 256);
    EXPECT_FALSE(session.IsOpen());
}

TEST_F(ProgramCommandTest, AFailedOpenLeavesTheBarWhereAnEarlierRunLeftIt) {
    Load(4112);
    // Stands for the position left by an earlier run. It is logged as a move, which is why the
    // list below holds exactly this one entry.
    window.SetProgressPos(777);
    Devices(1);
    session.FailNext(SocketOp::Connect);

    Run();

    EXPECT_EQ(window.Position(), 777);
    EXPECT_EQ(window.Positions(), std::vector<std::int32_t>{777});
    // The window gets its turn after the failure text as well, so the last entry is a pump and not
    // the status.
    EXPECT_EQ(window.Log().back(), "pump");
}

TEST_F(ProgramCommandTest, RunningAgainAfterAFailureStartsFromANewDiscoveryAndTheFirstBlock) {
    Load(16 + 4 * 256);
    // Blocks 0 and 1 are accepted and block 2 fails, which uses up everything queued. The second
    // script therefore starts at the front of the socket's queue.
    AnswerAt(*this, 2, "* ");
    Run();
    ASSERT_EQ(window.Field(), status::kFlashFailed);

    // Sent bytes add up over both runs, so this marks where the second stream starts and lets it
    // be compared on its own.
    const std::size_t firstRun = session.SentBytes().size();
    AcceptingDevice(4);
    // Drops the first run's moves; otherwise front() below would return the first run's 16 and
    // prove nothing about the second.
    window.Clear();
    Run();

    EXPECT_EQ(window.Field(), status::kSucceed);
    EXPECT_EQ(discovery.SentDatagrams().size(), 2u);
    EXPECT_EQ(session.Creates(), 2);
    EXPECT_EQ(FirstDifference(session.SentText().substr(firstRun), ExpectedStream()),
              std::string::npos);
    EXPECT_EQ(window.Positions().front(), 16);
}

TEST_F(ProgramCommandTest, TheBlockLoopReadsThePayloadLengthAfreshForEveryBlock) {
    Load(16 + 8 * 256);
    // Eight answers are queued but only two blocks go out. The third answer is then read in place
    // of the closing reply, whose content does not affect the result.
    AcceptingDevice(8);
    int pumps = 0;
    // A load nested in the second block's pump: the loop then stops at the new, shorter length.
    window.OnPump([&] {
        // Pumps 1 to 3 belong to create, connect and login, so the fifth is block 1's. The new
        // payload is 512 bytes, and the next offset, 272 + 256 = 528, is past it, so the loop ends
        // after two blocks. A length remembered from the start would have gone on to offset 1808.
        if (++pumps == 5) Load(16 + 2 * 256);
    });

    Run();

    EXPECT_EQ(window.Field(), status::kSucceed);
    EXPECT_EQ(window.Positions(), (std::vector<std::int32_t>{16, 272}));
}

}  // namespace
}  // namespace zubrel
