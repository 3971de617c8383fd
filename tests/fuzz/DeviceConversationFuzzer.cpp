// libFuzzer target: the fuzzer's bytes are the device's side of a Program command, the
// discovery replies and every byte of the session, with closes, resets and failed calls
// wherever the bytes put them. Any crash, sanitizer report or broken invariant is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

#include "../devicelink/ProgramInvariants.h"
#include "devicelink/ProgramCommand.h"
#include "support/ScriptedSockets.h"
#include "support/TempDir.h"

using zubrel::testing::Bytes;
using zubrel::testing::SocketOp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);

    const auto flags = input.ConsumeIntegral<std::uint8_t>();
    const int count = input.ConsumeIntegralInRange<int>(0, zubrel::image::kImageBufferSize);
    const Bytes file =
        zubrel::testing::MakeImage(static_cast<std::size_t>(count), 3, (flags & 0x01) == 0);
    zubrel::image::ImageState image;
    image.Replace(file.data(), count);
    const std::string password =
        (flags & 0x02) == 0 ? std::string("queuewarbling") : input.ConsumeRandomLengthString(130);

    zubrel::testing::ScriptedDatagramSocket discovery;
    if ((flags & 0x04) != 0) discovery.FailNext(SocketOp::StartSocketLayer);
    if ((flags & 0x08) != 0) discovery.FailNext(SocketOp::Open);
    const int datagrams = input.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < datagrams; ++i) {
        const std::string reply = input.ConsumeRandomLengthString(64);
        discovery.QueueReply(Bytes(reply.begin(), reply.end()));
    }
    if ((flags & 0x10) != 0) discovery.QueueWaitFailure();

    zubrel::testing::ScriptedStreamSocket session;
    if ((flags & 0x20) != 0) session.FailNext(SocketOp::Create);
    if ((flags & 0x40) != 0) session.FailNext(SocketOp::Connect);
    if ((flags & 0x80) != 0) {
        session.BreakAfterSentBytes(input.ConsumeIntegralInRange<std::size_t>(0, 140000));
    }
    // The rest is the session stream: each chunk is led by a byte that may end it instead.
    while (input.remaining_bytes() > 0) {
        const auto lead = input.ConsumeIntegral<std::uint8_t>();
        if (lead == 0xFF) {
            session.QueueClose();
        } else if (lead == 0xFE) {
            session.QueueReset();
        } else {
            session.QueueBytes(input.ConsumeBytes<std::uint8_t>(lead % 41 + 1));
        }
    }

    zubrel::testing::RecordingWindow window;
    const zubrel::DeviceLinkSettings settings;
    const zubrel::ProgramContext context{
        window,   image,        discovery, session,
        settings, "198.18.0.2", password,  [](std::chrono::milliseconds) { return true; }};
    zubrel::RunProgramCommand(context);

    const std::string violations =
        zubrel::testing::ProgramRunViolations(file, image, password, discovery, session, window);
    if (!violations.empty()) {
        std::fprintf(stderr, "invariant broken: %s\n", violations.c_str());
        std::abort();
    }
    return 0;
}
