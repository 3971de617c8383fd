// `station`: the station's engine under a terminal (cli/StationView.h), JSON Lines without one,
// or a line per finished unit into systemd's journal; with --listen, the page and API too
// (stationweb/). `record`: a station's record as CSV.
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
#include "cli/FlashCommandLine.h"
#include "cli/Interrupt.h"
#include "cli/StationView.h"
#include "cli/Terminal.h"
#include "devicelink/LoginPassword.h"
#include "devicelink/StatusTexts.h"
#include "image/Sha256.h"
#include "station/StationEngine.h"
#include "station/StationSetup.h"
#include "station/UnitRecord.h"
#include "stationweb/HttpServer.h"
#include "stationweb/StationApi.h"
#include "stationweb/StationFeed.h"

namespace zubrel::cli {

namespace {

station::StationChoices ChoicesOf(const StationOptions& options) {
    station::StationChoices choices;
    choices.imagePath = options.image;
    choices.ports = options.interfaces;
    choices.recordPath = options.record;
    choices.passwordFile = options.passwordFile;
    choices.units = options.units;
    choices.sessionSilence =
        std::chrono::milliseconds(static_cast<std::int64_t>(options.timeoutSeconds * 1000));
    choices.runName = "zubrel32-flash station";
    choices.listen = options.listen;
    choices.controlTokenFile = options.controlTokenFile;
    choices.waitForPorts = options.waitForPorts;
    choices.recordRequired = options.recordRequired;
    if (options.passedLookbackDays) choices.passedLookbackDays = *options.passedLookbackDays;
    choices.imageSha256 = options.imageSha256;
    choices.afterUnit = options.afterUnit;
    choices.afterUnitTimeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(options.afterUnitTimeoutSeconds * 1000));
    if (!options.configPath.empty()) {
        choices.configPath = options.configPath;
        choices.configSha256 = image::FileSha256Hex(options.configPath).value_or("");
    }
    return choices;
}

// The station's options read again, its config file afresh, into the running station; why
// nothing changed, or empty.
std::string Reload(station::Station& station, const StationOptions& started,
                   const std::string& by) {
    if (started.configPath.empty()) {
        return "the station reads no config file (--config): nothing to reload";
    }
    StationOptions fresh;
    std::string error;
    if (!ParseStationOptions(started.arguments, fresh, error)) {
        // A mistake in the file names it, with its line, already.
        const bool named = error.find(started.configPath) != std::string::npos;
        return named ? error : started.configPath + ": " + error;
    }
    station::SetupProblem problem;
    if (!station::ReloadStation(station, ChoicesOf(fresh), by, problem)) return problem.text;
    return {};
}

}  // namespace

int RunStation(const StationOptions& options) {
    Interrupt::Install();

    const station::StationChoices choices = ChoicesOf(options);
    std::unique_ptr<StationView> view;
    // The page's feed takes the events once the page is served.
    stationweb::StationFeed feed;
    std::atomic<bool> serving{false};
    station::SetupProblem problem;
    const std::unique_ptr<station::Station> station = station::SetUpStation(
        choices,
        [&view, &feed, &serving](const station::Json& event) {
            view->Queue(event);
            if (serving) feed.Queue(event);
        },
        problem);
    if (!station) {
        Complain(problem.text);
        return problem.kind == station::SetupProblem::Kind::Image ? kExitBadImage : kExitUsage;
    }
    for (const std::string& note : station->Notes()) Complain(note);
    station::StationEngine& engine = station->Engine();
    const std::string& recordPath = station->RecordPath();
    const std::size_t portCount = options.interfaces.size();

    // A reload that changed nothing: said in the journal and as an event, the old settings on.
    const auto announce = [&view, &feed, &serving](const std::string& problem,
                                                   const std::string& by) {
        Complain("reload refused, the running settings stay: " + problem);
        const station::Json event = {{"event", "reload"},
                                     {"time", station::UtcTimestamp()},
                                     {"state", "refused"},
                                     {"by", by},
                                     {"text", problem}};
        if (view) view->Queue(event);
        if (serving) feed.Queue(event);
    };
    std::unique_ptr<stationweb::StationApi> api;
    std::unique_ptr<stationweb::HttpServer> server;
    if (const std::optional<station::ListenAddress>& listen = station->Listen()) {
        stationweb::StationFacts facts;
        facts.version = ZUBREL32_VERSION;
        facts.imageName = std::filesystem::u8path(options.image).filename().u8string();
        facts.sha256 = station->Image().sha256;
        facts.recordPath = recordPath;
        stationweb::StationSources sources;
        sources.snapshot = [&engine] { return engine.Snapshot(); };
        sources.unitSeconds = [&feed] { return feed.Seconds(); };
        sources.record = [files = station::RecordFiles(recordPath)](const std::string& since) {
            return station::ReadRecordFiles(files.Since(since.substr(0, 10)));
        };
        sources.recordPath = [&station] { return station->RecordWriting(); };
        stationweb::StationControl control;
        control.token = station->ControlToken();
        control.retry = [&engine](const std::string& port, const std::string& by) {
            return engine.Retry(port, by);
        };
        control.stop = [&engine](const std::string& by) { engine.Stop(by); };
        control.reload = [&station, &options, &announce](const std::string& by) {
            std::string problem = Reload(*station, options, by);
            if (!problem.empty()) announce(problem, by);
            return problem;
        };
        control.drain = [&engine](const std::string& by) {
            std::string why;
            engine.Drain(by, why);
            return why;
        };
        control.resume = [&engine](const std::string& by) {
            std::string why;
            engine.Resume(by, why);
            return why;
        };
        control.warn = [](const std::string& line) { Complain(line); };
        api = std::make_unique<stationweb::StationApi>(facts, sources, control, *listen,
                                                       stationweb::MachineNames());
        std::string why;
        server = stationweb::StartHttpServer(*listen, *api, feed, why);
        if (!server) {
            Complain(why);
            return kExitUsage;
        }
        serving = true;
        Complain("the station's page: http://" + listen->address + ":" +
                 std::to_string(listen->port) + "/" +
                 (control.token ? " (Retry and Stop with the control token)" : ""));
    }

    const bool live = !options.json && StandardOutputTakesLiveLines();
    const ViewKind kind = live                                         ? ViewKind::Live
                          : !options.json && StandardOutputIsJournal() ? ViewKind::Journal
                                                                       : ViewKind::Json;
    view = std::make_unique<StationView>(
        kind, StationViewSource{[&engine] { return engine.Snapshot(); },
                                [&engine](const std::string& port) {
                                    return engine.Retry(port, "terminal");
                                }});
    if (live) {
        std::fprintf(stderr, "Station on %zu port(s), record %s.\n", portCount, recordPath.c_str());
    }
    view->Start();

    std::atomic<bool> ended{false};
    std::thread running([&] {
        engine.Run();
        ended = true;
    });
    // Under systemd (a config file, no terminal view) a hang-up is the unit's reload.
    Interrupt::ReloadOnHangUp(!options.configPath.empty() && !live);
    while (!ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (Interrupt::TakeReload()) {
            const std::string problem = Reload(*station, options, "signal");
            if (!problem.empty()) announce(problem, "signal");
        }
        if (Interrupt::Immediate()) {
            engine.Abort("signal");
        } else if (Interrupt::Requested()) {
            engine.Stop("signal");
        }
    }
    running.join();
    if (server) server->Stop();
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
    std::error_code error;
    const bool folder =
        std::filesystem::is_directory(std::filesystem::u8path(options.record), error);
    const std::vector<std::string> paths =
        folder ? station::RecordFiles::InFolder(options.record).Since("")
               : std::vector<std::string>{options.record};
    if (paths.empty()) {
        Complain("no day's file (station-YYYY-MM-DD.jsonl) in the record's folder " +
                 options.record);
        return kExitUsage;
    }
    bool unreadLines = false;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::ifstream lines(std::filesystem::u8path(paths[i]), std::ios::binary);
        if (!lines) {
            Complain("cannot read the record " + paths[i]);
            return kExitUsage;
        }
        const station::UnreadLines unread = station::WriteCsv(lines, std::cout, i == 0);
        if (unread.count == 0) continue;
        unreadLines = true;
        std::string numbers;
        for (const std::size_t number : unread.first) {
            numbers += (numbers.empty() ? "" : ", ") + std::to_string(number);
        }
        if (unread.count > unread.first.size()) numbers += ", ...";
        Complain(std::to_string(unread.count) + " line(s) of the record " + paths[i] +
                 " could not be read, not being whole JSON lines (line " + numbers +
                 "); the CSV has the others");
    }
    std::cout.flush();
    if (!std::cout) {
        Complain("the CSV could not be written to standard output");
        return kExitReportLost;
    }
    return unreadLines ? kExitSomeFailed : kExitSucceeded;
}

}  // namespace zubrel::cli
