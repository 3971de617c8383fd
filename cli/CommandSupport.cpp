// Shared pieces of the commands.
#include "cli/CommandSupport.h"

#include <algorithm>
#include <cstdio>

#include "cli/Terminal.h"
#include "devicelink/ReversePathFilter.h"
#include "devicelink/StatusTexts.h"
#include "image/LoadTexts.h"
#include "image/Sha256.h"

namespace zubrel::cli {

std::unique_ptr<Report> ReportFor(bool json, bool listing) {
    if (json) return MakeJsonLinesReport(stdout);
    return MakeTextReport(stdout, StandardOutputTakesLiveLines(), listing);
}

ImageFacts LoadImage(const std::string& path, image::ImageState& image) {
    ImageFacts facts;
    facts.path = path;
    // The digest is of the bytes this read loaded: a file replaced meanwhile cannot leave the
    // record of another image.
    image::Sha256 digest;
    const image::LoadResult loaded = image.LoadFromFile(
        path,
        [&digest](const std::uint8_t* bytes, std::size_t count) { digest.Update(bytes, count); });
    if (loaded.outcome == image::LoadOutcome::OpenFailed) {
        facts.text = image::texts::kFileOpenError;
        return facts;
    }
    facts.sha256 = digest.HexDigest();
    facts.bytes = loaded.bytesRead;
    facts.signature = loaded.signatureValid;
    facts.payload = image.PayloadLength();
    facts.blocks = image.PayloadLength() / image::kBlockSize;
    facts.programmable = image.HoldsProgrammableImage();
    facts.text = !loaded.signatureValid ? image::texts::kFileFormatError
                 : facts.programmable   ? image::texts::kVersionText
                                        : status::kNoValidImage;
    return facts;
}

std::string InterfaceProblem(DatagramSocket& socket, const std::string& interfaceName) {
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
    return "no network interface \"" + interfaceName + "\" that is up and can broadcast" +
           (known.empty() ? std::string(" (there is none)") : " (there are: " + known + ")");
}

void NoteReversePathFilters(DatagramSocket& socket, const std::string& interfaceName) {
    std::vector<BroadcastInterface> probed = socket.BroadcastInterfaces();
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
    std::fprintf(stderr, "zubrel32-flash: %s\n", message.c_str());
}

}  // namespace zubrel::cli
