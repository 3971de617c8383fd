// `list`: who answers the probe, and on which interface. `inspect`: what a load finds.
#include "cli/CommandSupport.h"
#include "cli/Commands.h"
#include "cli/DeviceWindow.h"
#include "cli/ExitStatus.h"
#include "devicelink/SystemSockets.h"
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
    DeviceLinkSettings settings;
    settings.probeInterface = options.interfaceName;
    const std::unique_ptr<Report> report = ReportFor(options.json, true);
    DeviceWindow discoveryWindow(nullptr, {}, 0);
    std::vector<AnsweringDevice> answering;
    DetectDevices(socket, discoveryWindow, settings, &answering);
    if (answering.empty() && !discoveryWindow.LastStatus().empty()) {
        Complain(discoveryWindow.LastStatus());
    }
    for (const AnsweringDevice& device : answering) report->Answer(device);
    report->DeviceCount(answering.size());
    return answering.empty() ? kExitNoDevice : kExitSucceeded;
}

int RunInspect(const InspectOptions& options) {
    image::ImageState image;
    const ImageFacts facts = LoadImage(options.image, image);
    if (facts.text == image::texts::kFileOpenError) {
        Complain(options.image + ": " + facts.text);
        return kExitBadImage;
    }
    ReportFor(options.json)->Image(facts);
    return facts.programmable ? kExitSucceeded : kExitBadImage;
}

}  // namespace zubrel::cli
