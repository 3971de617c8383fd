// `station`: the station's engine under a terminal (cli/StationView.h), JSON Lines without one,
// or a line per finished unit into systemd's journal; with --listen, the page and API too
// (stationweb/). `record`: a station's record as CSV.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "SystemSockets.h"
#include "cli/CommandSupport.h"
#include "cli/Commands.h"
#include "cli/ExitStatus.h"
#include "cli/FlashCommandLine.h"
#include "cli/Interrupt.h"
#include "cli/StationView.h"
#include "cli/Terminal.h"
#include "image/Sha256.h"
#include "station/RunningStation.h"
#include "station/UnitRecord.h"
#include "stationweb/HttpServer.h"
#include "stationweb/StationApi.h"
#include "stationweb/StationFeed.h"

namespace zubrel::cli {

namespace {

// Serves the start and every reload alike: RunStation and the reader below both build the engine's
// choices here, so a setting left out of this copy would be missing at both times.
station::StationChoices ChoicesOf(const StationOptions& options) {
    station::StationChoices choices;
    choices.imagePath = options.image;
    choices.ports = options.interfaces;
    choices.recordPath = options.record;
    choices.passwordFile = options.passwordFile;
    choices.units = options.units;
    // The product is formed in floating point and then cut to whole milliseconds: 2.5 seconds give
    // 2500, 0.0004 seconds give 0.
    choices.sessionSilence =
        std::chrono::milliseconds(static_cast<std::int64_t>(options.timeoutSeconds * 1000));
    choices.runName = "zubrel32-flash station";
    choices.listen = options.listen;
    choices.controlTokenFile = options.controlTokenFile;
    choices.waitForPorts = options.waitForPorts;
    choices.recordRequired = options.recordRequired;
    // Without the option, the default that StationChoices carries stays in force.
    if (options.passedLookbackDays) choices.passedLookbackDays = *options.passedLookbackDays;
    choices.imageSha256 = options.imageSha256;
    choices.afterUnit = options.afterUnit;
    choices.afterUnitTimeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(options.afterUnitTimeoutSeconds * 1000));
    // Any text but these two, the empty one included, gives Off.
    choices.serial = options.serial == "required"   ? station::SerialRule::Required
                     : options.serial == "optional" ? station::SerialRule::Optional
                                                    : station::SerialRule::Off;
    choices.serialPattern = options.serialPattern;
    if (!options.configPath.empty()) {
        choices.configPath = options.configPath;
        // A digest that cannot be had becomes an empty text, so it does not stop the station here.
        choices.configSha256 = image::FileSha256Hex(options.configPath).value_or("");
    }
    return choices;
}

// A reload reads the station's options again, its config file afresh.
station::RunningStation::ReadChoices ChoicesReader(const StationOptions& started) {
    // An empty function stands for "nothing to read again": without a config file there are no
    // fresh settings to be had.
    if (started.configPath.empty()) return nullptr;
    // `started` is held by reference, so the options have to live as long as the station may
    // reload. RunStation's do: they belong to its caller.
    return [&started](station::StationChoices& choices, std::string& why) {
        // The parse fills a separate object, and `choices` is assigned after it has succeeded. A
        // refused reload therefore leaves the caller's choices as they were.
        StationOptions fresh;
        std::string error;
        if (!ParseStationOptions(started.arguments, fresh, error)) {
            // A mistake in the file names it, with its line, already.
            const bool named = error.find(started.configPath) != std::string::npos;
            // With the config file s.toml, "s.toml:4: ..." passes unchanged, while a mistake in
            // another argument becomes "s.toml: ...", so either way the text says which file was
            // being read.
            why = named ? error : started.configPath + ": " + error;
            return false;
        }
        choices = ChoicesOf(fresh);
        return true;
    };
}

// The page and API of `station`, when it listens; the reason in `why` when it cannot.
struct Service {
    // Declared before the server, which refers to it: members are destroyed in reverse order, so
    // the server goes first. Moving a Service leaves the pointed-to objects where they are, and
    // the reference holds.
    std::unique_ptr<stationweb::StationApi> api;
    std::unique_ptr<stationweb::HttpServer> server;
};
// Two results have no server: nothing to listen on, with `why` untouched, and a failed start. The
// caller tells them apart by `why`, not by the null server.
Service Serve(station::RunningStation& station, const StationOptions& options,
              stationweb::StationFeed& feed, std::string& why) {
    Service service;
    const std::optional<station::ListenAddress>& listen = station.Setup().Listen();
    if (!listen) return service;
    const std::string recordPath = station.Setup().RecordPath();
    stationweb::StationFacts facts;
    facts.version = ZUBREL32_VERSION;
    // The page gets the last part of the path: images/unit.bin is shown as unit.bin.
    facts.imageName = std::filesystem::u8path(options.image).filename().u8string();
    facts.sha256 = station.Setup().Image().sha256;
    facts.recordPath = recordPath;
    stationweb::StationSources sources;
    // These sources hold the station and the feed by reference. Both have to outlive the server,
    // which is why RunStation declares them before its Service.
    sources.snapshot = [&station] { return station.Snapshot(); };
    sources.unitSeconds = [&feed] { return feed.Seconds(); };
    // The first ten characters of a time like YYYY-MM-DDTHH:MM:SSZ are its day, and files are
    // picked by day. A shorter text passes whole, as substr from 0 cannot throw.
    sources.record = [files = station::RecordFiles(recordPath)](const std::string& since) {
        return station::ReadRecordFiles(files.Since(since.substr(0, 10)));
    };
    // Asked anew at each call, unlike `recordPath` in the facts, which keeps the path read when
    // the service was set up.
    sources.recordPath = [&station] { return station.Setup().RecordWriting(); };
    stationweb::StationControl control;
    control.token = station.Setup().ControlToken();
    control.act = [&station](const station::StationAction& action) { return station.Act(action); };
    control.warn = [](const std::string& line) { Complain(line); };
    service.api = std::make_unique<stationweb::StationApi>(facts, sources, control, *listen,
                                                           stationweb::MachineNames());
    service.server = stationweb::StartHttpServer(*listen, *service.api, feed, why);
    if (!service.server) return service;
    Complain("the station's page: http://" + listen->address + ":" + std::to_string(listen->port) +
             "/" + (control.token ? " (Retry, Stop and serials with the control token)" : ""));
    return service;
}

// Until the run has ended: the first Ctrl+C stops the station, the second closes the sessions;
// a hang-up reloads it where one does.
void WaitForEnd(station::RunningStation& station) {
    // Signals are polled, not acted on in their handler, so a key press can wait about 50 ms
    // before the station hears of it.
    while (!station.Ended()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (Interrupt::TakeReload()) station.Act(station::StationAction::Reload("signal"));
        // The stronger request is tested first: a stop request that still stands would otherwise
        // hide it. While a request stands, its action is sent again in each round, so the station
        // has to bear repeats.
        if (Interrupt::Immediate()) {
            station.Act(station::StationAction::Abort("signal"));
        } else if (Interrupt::Requested()) {
            station.Act(station::StationAction::Stop("signal"));
        }
    }
    station.Wait();
}

// The order ranks the outcomes: lost record lines outweigh an abort, and an abort outweighs failed
// units. An aborted run whose record also failed thus exits with kExitReportLost.
int ExitStatusOf(const station::RunningStation& station) {
    if (station.RecordFailed()) {
        const station::StationSnapshot last = station.Snapshot();
        Complain(last.recordProblem + ": " + std::to_string(last.recordLinesKept) +
                 " line(s) of it are lost");
        return kExitReportLost;
    }
    if (station.Aborted()) return Interrupt::ExitStatus();
    return station.AnyFailed() ? kExitSomeFailed : kExitSucceeded;
}

}  // namespace

// Listeners, page and view are all in place before Start, so the first events already have a
// taker. A failure up to that point returns without a unit having been touched by this run's
// Start.
int RunStation(const StationOptions& options) {
    Interrupt::Install();
    station::SetupProblem problem;
    const std::unique_ptr<station::RunningStation> station =
        station::RunningStation::SetUp(ChoicesOf(options), problem);
    if (!station) {
        Complain(problem.text);
        return problem.kind == station::SetupProblem::Kind::Image ? kExitBadImage : kExitUsage;
    }
    for (const std::string& note : station->Setup().Notes()) Complain(note);
    station->ReloadFrom(ChoicesReader(options));

    // The page's feed takes the events once the page is served.
    stationweb::StationFeed feed;
    // Set by this thread and read inside the listener, which may run on another one, hence atomic.
    // Until it is true, events bypass the feed.
    std::atomic<bool> serving{false};
    station->Listen([&feed, &serving](const station::Json& event) {
        // The defaults let an event without these fields pass as "not a refusal" instead of
        // throwing.
        if (event.value("event", "") == "reload" && event.value("state", "") == "refused") {
            Complain("reload refused, the running settings stay: " + event.value("text", ""));
        }
        if (serving) feed.Queue(event);
    });
    std::string why;
    const Service service = Serve(*station, options, feed, why);
    // Tested in place of `service.server`, which is null as well when no address was asked for,
    // and that is no failure.
    if (!why.empty()) {
        Complain(why);
        return kExitUsage;
    }
    serving = service.server != nullptr;

    const bool live = !options.json && StandardOutputTakesLiveLines();
    // --json wins over everything. Otherwise a terminal gets the live view, the journal its lines,
    // and anything else, such as a pipe, JSON.
    const ViewKind kind = live                                         ? ViewKind::Live
                          : !options.json && StandardOutputIsJournal() ? ViewKind::Journal
                                                                       : ViewKind::Json;
    StationView view(kind, StationViewSource{[&station] { return station->Snapshot(); },
                                             [&station](const station::StationAction& action) {
                                                 return station->Act(action);
                                             }});
    station->Listen([&view](const station::Json& event) { view.Queue(event); });
    // Goes to standard error, leaving standard output to the live view.
    if (live) {
        std::fprintf(stderr, "Station on %zu port(s), record %s.\n", options.interfaces.size(),
                     station->Setup().RecordPath().c_str());
    }
    view.Start();
    station->Start();
    // Under systemd (a config file, no terminal view) a hang-up is the unit's reload.
    Interrupt::ReloadOnHangUp(!options.configPath.empty() && !live);
    WaitForEnd(*station);
    // The server stops while the station, the feed and the API it draws on still exist. The view
    // is finished before ExitStatusOf, so a complaint about the record comes after its last
    // output.
    if (service.server) service.server->Stop();
    view.Finish();
    return ExitStatusOf(*station);
}

// Lines that cannot be read do not end the export: the rest is still written and the exit status
// tells of the gap. A file that cannot be opened does end it, after the CSV of the files before it
// has been passed on.
int RunRecord(const RecordOptions& options) {
    // With an error code the test does not throw. A path that cannot be examined counts as a
    // single file, and opening it below gives the complaint.
    std::error_code error;
    const bool folder =
        std::filesystem::is_directory(std::filesystem::u8path(options.record), error);
    const std::vector<std::string> paths =
        folder ? station::RecordFiles::InFolder(options.record).Since("")
               : std::vector<std::string>{options.record};
    // Can hold for a folder alone, since a single path makes a list of one.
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
        // The last argument is true for the first file alone, so that several days' files join
        // into one CSV.
        const station::UnreadLines unread = station::WriteCsv(lines, std::cout, i == 0);
        if (unread.count == 0) continue;
        unreadLines = true;
        std::string numbers;
        for (const std::size_t number : unread.first) {
            numbers += (numbers.empty() ? "" : ", ") + std::to_string(number);
        }
        // With 7 unread lines of which 3, 8 and 9 are kept in `first`, the text reads "3, 8, 9,
        // ...".
        if (unread.count > unread.first.size()) numbers += ", ...";
        Complain(std::to_string(unread.count) + " line(s) of the record " + paths[i] +
                 " could not be read, not being whole JSON lines (line " + numbers +
                 "); the CSV has the others");
    }
    // Buffered output may fail only when it is pushed out, so the flush has to come before the
    // test: a full disk could otherwise pass for success.
    std::cout.flush();
    if (!std::cout) {
        Complain("the CSV could not be written to standard output");
        return kExitReportLost;
    }
    return unreadLines ? kExitSomeFailed : kExitSucceeded;
}

}  // namespace zubrel::cli
