// Generated device behaviours against the Program command: random answer codes, closes and
// resets anywhere in the conversation, devices that fall silent, answers split at random, login
// replies of 0 to 40 bytes and payloads of 0 to 131072 bytes. Each run is checked against what must
// always hold. A failure names the number it was generated from; ZUBREL32_PROPERTY_SEED=<number>
// replays that run alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramInvariants.h"
#include "devicelink/ProgramCommand.h"
#include "devicelink/StatusTexts.h"
#include "support/ScriptedSockets.h"
#include "support/TempDir.h"

namespace zubrel {
namespace {

using testing::Bytes;
using testing::ExpectedDeviceStream;
using testing::ProgramRunViolations;
using testing::RecordingWindow;
using testing::ScriptedDatagramSocket;
using testing::ScriptedStreamSocket;
using testing::SocketOp;

constexpr std::uint64_t kFirstSeed = 20261215;
constexpr int kRuns = 5000;

class Generator {
public:
    explicit Generator(std::uint64_t runSeed) : engine_(runSeed) {}
    int Between(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(engine_);
    }
    bool Chance(int percent) { return Between(1, 100) <= percent; }
    std::uint8_t Byte() { return static_cast<std::uint8_t>(Between(0, 255)); }
    Bytes RandomBytes(int count) {
        Bytes bytes(static_cast<std::size_t>(count));
        for (auto& b : bytes) b = Byte();
        return bytes;
    }

private:
    std::mt19937_64 engine_;
};

std::string PasswordFor(Generator& g) {
    if (g.Chance(90)) return "queuewarbling";
    std::string password;
    const int length = g.Between(0, 130);
    for (int i = 0; i < length; ++i) {
        password += g.Chance(3) ? "\r\n\0"[g.Between(0, 2)] : static_cast<char>(g.Between(33, 126));
    }
    return password;
}

// One generated run; returns what went wrong, or an empty text, and the outcome.
std::string RunOnce(std::uint64_t runSeed, std::string* outcomeOut = nullptr) {
    Generator g(runSeed);

    // The image, as Load BIN would leave it.
    const int count = g.Chance(50) ? g.Between(0, 4096) : g.Between(0, image::kImageBufferSize);
    const bool signedImage = g.Chance(97);
    const Bytes file = testing::MakeImage(static_cast<std::size_t>(count),
                                          static_cast<std::uint8_t>(runSeed), signedImage);
    image::ImageState image;
    image.Replace(file.data(), count);
    const std::int32_t payloadLength = image.PayloadLength();
    const int blocks = payloadLength / 256;
    const std::string password = PasswordFor(g);

    ScriptedDatagramSocket discovery;
    const int devices = g.Chance(85) ? 1 : g.Between(0, 3);
    for (int i = 0; i < devices; ++i) discovery.QueueReply({0, 0, 0x30, 0x39});
    if (g.Chance(2)) discovery.FailNext(g.Chance(50) ? SocketOp::StartSocketLayer : SocketOp::Open);

    // The device's messages: login reply, one answer per block, closing reply.
    std::vector<Bytes> messages;
    const int loginLength = g.Chance(70) ? g.Between(1, 16) : g.Between(0, 40);
    messages.push_back(g.RandomBytes(loginLength));
    // Half the devices take every block; the others refuse one block, anywhere, with a code.
    const int refused = blocks > 0 && g.Chance(50) ? g.Between(0, blocks - 1) : -1;
    for (int k = 0; k < blocks; ++k) {
        std::uint8_t code = ' ';
        if (k == refused) {
            const int kind = g.Between(0, 3);
            code = kind == 0 ? '+' : kind == 1 ? '*' : g.Byte();
        }
        messages.push_back({code, g.Chance(90) ? std::uint8_t{' '} : g.Byte()});
    }
    messages.push_back(g.RandomBytes(g.Between(0, 16)));

    // Delivered one message per chunk, or as one stream split at random; either way cut short
    // by a close or a reset somewhere in 40% of the runs.
    Bytes device;
    std::vector<std::size_t> ends;
    for (const Bytes& m : messages) {
        device.insert(device.end(), m.begin(), m.end());
        ends.push_back(device.size());
    }
    std::size_t cut = device.size();
    const int ending = g.Between(1, 100);
    if (ending > 60) cut = static_cast<std::size_t>(g.Between(0, static_cast<int>(device.size())));
    const bool splitAtRandom = g.Chance(50);
    const int singleBytePercent = g.Chance(20) ? 100 : 10;
    ScriptedStreamSocket session;
    std::size_t nextEnd = 0;
    for (std::size_t at = 0; at < cut;) {
        std::size_t chunk = 0;
        if (splitAtRandom) {
            chunk = g.Chance(singleBytePercent) ? 1 : static_cast<std::size_t>(g.Between(1, 40));
        } else {
            while (ends[nextEnd] <= at) ++nextEnd;
            chunk = ends[nextEnd] - at;
        }
        chunk = std::min(chunk, cut - at);
        session.QueueBytes(Bytes(device.begin() + static_cast<long>(at),
                                 device.begin() + static_cast<long>(at + chunk)));
        at += chunk;
    }
    if (ending > 90) {
        session.QueueSilence();
    } else if (ending > 80) {
        session.QueueReset();
    } else {
        session.QueueClose();
    }

    const std::string expected = ExpectedDeviceStream(file, payloadLength, password);
    if (g.Chance(10)) {
        const int breakAt = g.Between(0, static_cast<int>(expected.size()));
        session.BreakAfterSentBytes(static_cast<std::size_t>(breakAt));
    }
    if (g.Chance(3)) session.FailNext(g.Chance(50) ? SocketOp::Connect : SocketOp::Create);

    RecordingWindow window;
    DeviceLinkSettings settings;
    const ProgramContext context{
        window,   image,        discovery, session,
        settings, "198.18.0.2", password,  [](std::chrono::milliseconds) { return true; }};
    RunProgramCommand(context);

    const std::string outcome = window.Field();
    if (outcomeOut != nullptr) *outcomeOut = outcome;
    return ProgramRunViolations(file, image, password, discovery, session, window) +
           (session.StarvedReceives() != 0 ? "read past the device's last byte; " : "");
}

TEST(ProgramPropertyTest, EveryGeneratedDeviceBehaviourKeepsTheInvariants) {
    if (const char* replay = std::getenv("ZUBREL32_PROPERTY_SEED")) {
        const std::uint64_t runSeed = std::strtoull(replay, nullptr, 10);
        EXPECT_EQ(RunOnce(runSeed), "") << "runSeed " << runSeed;
        return;
    }
    int failures = 0;
    std::map<std::string, int> outcomes;
    for (int i = 0; i < kRuns && failures < 5; ++i) {
        const std::uint64_t runSeed = kFirstSeed + static_cast<std::uint64_t>(i);
        std::string outcome;
        const std::string why = RunOnce(runSeed, &outcome);
        ++outcomes[outcome];
        if (!why.empty()) {
            ++failures;
            ADD_FAILURE() << "runSeed " << runSeed
                          << " (replay with ZUBREL32_PROPERTY_SEED=" << runSeed << "): " << why;
        }
    }
    // The spread of outcomes shows the generator reaches every ending.
    std::printf("%d runs from runSeed %llu:\n", kRuns, static_cast<unsigned long long>(kFirstSeed));
    for (const auto& [text, runs] : outcomes) std::printf("%6d  %s\n", runs, text.c_str());
}

}  // namespace
}  // namespace zubrel
