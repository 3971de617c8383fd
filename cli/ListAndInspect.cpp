// `list`: who answers the probe, and on which interface. `inspect`: what a load finds.
#include "SystemSockets.h"
#include "cli/CommandSupport.h"
#include "cli/Commands.h"
#include "cli/ExitStatus.h"
#include "cli/NextSteps.h"
#include "cli/ReportingWindow.h"
#include "devicelink/Discovery.h"
#include "image/LoadTexts.h"

namespace zubrel::cli {

int RunList(const ListOptions& options) {
    SystemDatagramSocket socket;
    if (const std::string problem = InterfaceProblem(socket, options.interfaceName);
        !problem.empty()) {
        Complain(problem);
        return kExitUsage;
    }
    NoteReversePathFilters(socket, options.interfaceName);
    const std::vector<BroadcastInterface> probed = ProbedInterfaces(socket, options.interfaceName);
    DeviceLinkSettings settings;
    settings.probeInterface = options.interfaceName;
    const std::unique_ptr<Report> report = ReportFor(options.json, true);
    ReportingWindow discoveryWindow(nullptr, {}, 0);
    std::vector<AnsweringDevice> answering;
    const int count = DetectDevices(socket, discoveryWindow, settings, &answering);
    if (answering.empty() && !discoveryWindow.LastStatus().empty()) {
        Complain(discoveryWindow.LastStatus());
    }
    for (const AnsweringDevice& device : answering) report->Answer(device);
    report->DeviceCount(static_cast<std::size_t>(count));
    if (answering.empty() && discoveryWindow.LastStatus().empty()) {
        Complain(WhereTheProbeLooked(probed));
    }
    if (report->WriteFailed()) {
        Complain("the list could not be written to standard output");
        return kExitReportLost;
    }
    return answering.empty() ? kExitNoDevice : kExitSucceeded;
}

int RunInspect(const InspectOptions& options) {
    image::ImageState image;
    const ImageFacts facts = image::LoadImageFile(options.image, image);
    if (facts.text == image::texts::kFileOpenError) {
        Complain(options.image + ": " + image::TextWithReason(facts));
        return kExitBadImage;
    }
    if (facts.cutShort) Complain(options.image + ": " + facts.text);
    const std::unique_ptr<Report> report = ReportFor(options.json);
    report->Image(facts);
    if (report->WriteFailed()) {
        Complain("the report could not be written to standard output");
        return kExitReportLost;
    }
    return facts.programmable ? kExitSucceeded : kExitBadImage;
}

}  // namespace zubrel::cli
