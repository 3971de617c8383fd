// Shared pieces of the commands.
#include "cli/CommandSupport.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cstdio>

#include "cli/Terminal.h"
#include "devicelink/ReversePathFilter.h"
#include "devicelink/StatusTexts.h"
#include "image/LoadTexts.h"
#include "image/Sha256.h"

namespace zubrel::cli {

// `listing` matters only for the text report; JSON Lines come out the same either way.
std::unique_ptr<Report> ReportFor(bool json, bool listing) {
    if (json) return MakeJsonLinesReport(stdout);
    return MakeTextReport(stdout, StandardOutputTakesLiveLines(), listing);
}

ImageFacts LoadImage(const std::string& path, image::ImageState& image) {
    ImageFacts facts;
    facts.path = path;
    // The digest is of the bytes this read loaded: a file replaced meanwhile cannot leave the
    // record of another image. The same read keeps the 16 bytes the last block takes past the
    // buffer and sees whether what no block reaches is padding: one byte, 0x00 or 0xFF, to the
    // end.
    image::Sha256 digest;
    // The file arrives in pieces, so the offset and the padding state live outside the callback
    // and carry over from one piece to the next. At the end the offset is the size of the whole
    // file as read.
    std::int64_t offset = 0;
    std::array<std::uint8_t, image::kHeaderSize> pastBuffer{};
    std::optional<std::uint8_t> padding;
    bool padded = true;
    const image::LoadResult loaded = image.LoadFromFile(
        path, [&](const std::uint8_t* bytes, std::size_t count) {
            digest.Update(bytes, count);
            for (std::size_t i = 0; i < count; ++i, ++offset) {
                if (offset < image::kImageBufferSize) continue;
                if (offset < image::kMostBytesSent) {
                    pastBuffer[static_cast<std::size_t>(offset - image::kImageBufferSize)] = bytes[i];
                    continue;
                }
                // The first byte beyond reach sets the value that the rest must repeat. FF FF FF
                // stays padded, FF 00 fails at the second byte, and 20 20 fails at the first
                // because only 0x00 and 0xFF count. Once false, `padded` stays false.
                if (!padding) padding = bytes[i];
                padded = padded && bytes[i] == *padding && (*padding == 0x00 || *padding == 0xFF);
            }
        });
    // Only the path and the text are filled in here; the other facts keep their defaults.
    if (loaded.outcome == image::LoadOutcome::OpenFailed) {
        facts.text = image::texts::kFileOpenError;
        return facts;
    }
    // A file that ends exactly at the buffer's end has nothing to hand over. One that is five
    // bytes longer passes 5, and a longer file is capped at kMostBytesSent.
    if (offset > image::kImageBufferSize) {
        image.SetBytesPastBuffer(
            pastBuffer.data(),
            static_cast<std::int32_t>(std::min<std::int64_t>(offset, image::kMostBytesSent) -
                                      image::kImageBufferSize));
    }
    facts.sha256 = digest.HexDigest();
    facts.bytes = loaded.bytesRead;
    facts.fileBytes = offset;
    // Bytes can go unsent without the file being cut short, namely when they are all padding. Such
    // a file may still be programmable.
    facts.unsent = std::max<std::int64_t>(0, offset - image::kMostBytesSent);
    facts.cutShort = !padded;
    facts.signature = loaded.signatureValid;
    facts.payload = image.PayloadLength();
    facts.blocks = image.PayloadLength() / image::kBlockSize;
    facts.programmable = image.HoldsProgrammableImage() && !facts.cutShort;
    // The order decides which message wins: a bad signature comes before a file that is too long,
    // and that before an image that holds nothing to program.
    facts.text = !loaded.signatureValid ? image::texts::kFileFormatError
                 : facts.cutShort
                     ? "the file has " + std::to_string(facts.fileBytes) +
                           " bytes and a device takes at most " +
                           std::to_string(image::kMostBytesSent) + " of them; the last " +
                           std::to_string(facts.unsent) +
                           " are not padding (one byte, 0x00 or 0xFF, to the end): nothing sent"
                 : facts.programmable ? image::texts::kVersionText
                                      : status::kNoValidImage;
    return facts;
}

LoginPasswordReading ReadPasswordFor(const std::optional<std::string>& passwordFile) {
    if (!passwordFile) return ReadLoginPasswordSetting();
    LoginPasswordReading password = ReadPasswordFile(*passwordFile);
    // Added whatever the reading gave, so a message that names the source also names the option it
    // came from.
    password.source += " (--password-file)";
    return password;
}

std::string InterfaceProblem(DatagramSocket& socket, const std::string& interfaceName) {
    // An empty name means no particular interface was asked for, so there is nothing to check.
    if (interfaceName.empty()) return {};
    const std::vector<BroadcastInterface> interfaces = socket.BroadcastInterfaces();
    const bool found = std::any_of(
        interfaces.begin(), interfaces.end(),
        [&](const BroadcastInterface& candidate) { return candidate.name == interfaceName; });
    if (found) return {};
    std::string known;
    for (const BroadcastInterface& candidate : interfaces) {
        known += (known.empty() ? "" : ", ") + candidate.name;
    }
    // Lists the usable names to choose from, for example "(there are: eth0, eth1)", or says that
    // there is none.
    return "no network interface \"" + interfaceName + "\" that is up and can broadcast" +
           (known.empty() ? std::string(" (there is none)") : " (there are: " + known + ")");
}

void NoteReversePathFilters(DatagramSocket& socket, const std::string& interfaceName) {
    std::vector<BroadcastInterface> probed = socket.BroadcastInterfaces();
    // An empty name keeps every interface, as the probe then goes out through all of them.
    // Otherwise only the exact match stays.
    if (!interfaceName.empty()) {
        probed.erase(std::remove_if(probed.begin(), probed.end(),
                                    [&](const BroadcastInterface& candidate) {
                                        return candidate.name != interfaceName;
                                    }),
                     probed.end());
    }
    for (const std::string& note : ReversePathNotes(probed)) Complain(note);
}

void Complain(const std::string& message) {
    // Standard error keeps these messages out of the report on standard output, where they would
    // break up the JSON Lines. The message is an argument and not the format, so percent signs in
    // it print as they are.
    std::fprintf(stderr, "zubrel32-flash: %s\n", message.c_str());
}

}  // namespace zubrel::cli
