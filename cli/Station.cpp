// `station`: the station's engine under a terminal (cli/StationView.h), or JSON Lines without
// one. `record`: a station's record as CSV.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "SystemSockets.h"
#include "cli/CommandSupport.h"
#include "cli/Commands.h"
#include "cli/ExitStatus.h"
#include "cli/Interrupt.h"
#include "cli/StationView.h"
#include "cli/Terminal.h"
#include "devicelink/LoginPassword.h"
#include "devicelink/StatusTexts.h"
#include "station/StationEngine.h"
#include "station/StationSetup.h"
#include "station/UnitRecord.h"

namespace zubrel::cli {

int RunStation(const StationOptions& options) {
    Interrupt::Install();

    station::StationChoices choices;
    choices.imagePath = options.image;
    choices.ports = options.interfaces;
    choices.recordPath = options.record;
    choices.passwordFile = options.passwordFile;
    choices.units = options.units;
    choices.sessionSilence =
        std::chrono::milliseconds(static_cast<std::int64_t>(options.timeoutSeconds * 1000));
    choices.runName = "zubrel32-flash station";
    std::unique_ptr<StationView> view;
    station::SetupProblem problem;
    const std::unique_ptr<station::Station> station = station::SetUpStation(
        choices, [&view](const station::Json& event) { view->Queue(event); }, problem);
    if (!station) {
        Complain(problem.text);
        return problem.kind == station::SetupProblem::Kind::Image ? kExitBadImage : kExitUsage;
    }
    for (const std::string& note : station->Notes()) Complain(note);
    station::StationEngine& engine = station->Engine();
    const std::string& recordPath = station->RecordPath();
    const std::size_t portCount = options.interfaces.size();

    const bool live = !options.json && StandardOutputTakesLiveLines();
    view = std::make_unique<StationView>(
        live, StationViewSource{[&engine] { return engine.Snapshot(); },
                                [&engine](const std::string& port) { return engine.Retry(port); }});
    if (live) {
        std::fprintf(stderr, "Station on %zu port(s), record %s.\n", portCount, recordPath.c_str());
    }
    view->Start();

    std::atomic<bool> ended{false};
    std::thread running([&] {
        engine.Run();
        ended = true;
    });
    while (!ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (Interrupt::Immediate()) {
            engine.Abort();
        } else if (Interrupt::Requested()) {
            engine.Stop();
        }
    }
    running.join();
    view->Finish();

    if (engine.RecordFailed()) {
        const station::StationSnapshot last = engine.Snapshot();
        Complain(last.recordProblem + ": " + std::to_string(last.recordLinesKept) +
                 " line(s) of it are lost");
        return kExitReportLost;
    }
    if (engine.Aborted()) return Interrupt::ExitStatus();
    return engine.AnyFailed() ? kExitSomeFailed : kExitSucceeded;
}

int RunRecord(const RecordOptions& options) {
    std::ifstream lines(std::filesystem::u8path(options.record), std::ios::binary);
    if (!lines) {
        Complain("cannot read the record " + options.record);
        return kExitUsage;
    }
    const station::UnreadLines unread = station::WriteCsv(lines, std::cout);
    std::cout.flush();
    if (!std::cout) {
        Complain("the CSV could not be written to standard output");
        return kExitReportLost;
    }
    if (unread.count > 0) {
        std::string numbers;
        for (const std::size_t number : unread.first) {
            numbers += (numbers.empty() ? "" : ", ") + std::to_string(number);
        }
        if (unread.count > unread.first.size()) numbers += ", ...";
        Complain(std::to_string(unread.count) + " line(s) of the record " + options.record +
                 " could not be read, not being whole JSON lines (line " + numbers +
                 "); the CSV has the others");
        return kExitSomeFailed;
    }
    return kExitSucceeded;
}

}  // namespace zubrel::cli
