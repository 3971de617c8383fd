// The station's page and API as a function: requests in, answers out, no sockets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "station/ServiceSettings.h"
#include "stationweb/StationApi.h"
#include "stationwindow/StationTexts.h"
#include "support/TempDir.h"

namespace {

using zubrel::station::ListenAddress;
using zubrel::station::PortPhase;
using zubrel::station::PortSnapshot;
using zubrel::station::StationSnapshot;
using namespace zubrel::stationweb;

const ListenAddress kLoopback{"127.0.0.1", 8032};
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Two finished units a minute apart, one started and not finished, a line cut short.
constexpr char kRecord[] =
    R"({"event":"unit-start","interface":"eth0","mac":"02:00:5e:10:00:01","started":"2026-12-15T05:59:00.000Z"})"
    "\n"
    R"({"event":"unit","interface":"eth0","mac":"02:00:5e:10:00:01","serial":"SN-0001","address":"198.18.0.11","image":"UNIT.BIN","sha256":"ab","started":"2026-12-15T05:59:00.000Z","ended":"2026-12-15T05:59:30.500Z","outcome":"succeeded","text":"Succeed !!","blocks":16,"bytes":4096})"
    "\n"
    R"({"event":"unit","interface":"eth1","mac":"02:00:5e:10:00:02","address":"198.18.0.11","image":"UNIT.BIN","sha256":"ab","started":"2026-12-15T06:00:00.000Z","ended":"2026-12-15T06:00:10.000Z","outcome":"failed","text":"Flash programming failed!!","blocks":3,"bytes":768})"
    "\n"
    R"({"event":"unit-start","interface":"eth2","mac":"02:00:5e:10:00:03","started":"2026-12-15T06:01:00.000Z"})"
    "\n"
    R"({"event":"unit","interface":"eth2","ma)";

// The whole body of an answer, its pieces made to the end as the server sends them.
std::string Whole(const HttpResponse& answer) {
    std::string body = answer.body;
    if (answer.pieces) {
        while (answer.pieces(body)) {
        }
    }
    return body;
}

StationSnapshot Snapshot() {
    StationSnapshot snapshot;
    PortSnapshot flashing;
    flashing.port = "eth0";
    flashing.phase = PortPhase::Flashing;
    flashing.mac = "02:00:5e:10:00:01";
    flashing.acceptedBytes = 1024;
    flashing.payloadBytes = 4096;
    flashing.blockAddress = 0x400;
    PortSnapshot failed;
    failed.port = "eth1";
    failed.phase = PortPhase::Failed;
    failed.mac = "02:00:5e:10:00:02";
    failed.text = "Flash programming failed!!";
    failed.lastUnitSeconds = 10;
    PortSnapshot waiting;
    waiting.port = "eth2";
    snapshot.ports = {flashing, failed, waiting};
    snapshot.passed = 1;
    snapshot.failed = 1;
    snapshot.attempts = 2;
    snapshot.endedByPortAndOutcome = {{{"eth0", "passed"}, 1}, {{"eth1", "failed"}, 1}};
    snapshot.refusals = 3;
    snapshot.failedChecks = 1;
    snapshot.secondsRunning = 75.6;
    snapshot.unitsPerHour = 96;
    return snapshot;
}

class StationApiTest : public ::testing::Test {
protected:
    StationApi Api(std::optional<std::string> token = kToken) {
        StationFacts facts{"1.2.0", "UNIT.BIN", "ab", "/var/lib/zubrel32/line3/station.jsonl"};
        StationSources sources;
        sources.snapshot = [] { return Snapshot(); };
        sources.unitSeconds = [] {
            UnitSeconds seconds;
            seconds.Add(30.5);
            return seconds;
        };
        sources.record = record_;
        StationControl control;
        control.token = std::move(token);
        control.act =
            [this](const zubrel::station::StationAction& action) -> zubrel::station::ActionResult {
            actions_.push_back(action);
            switch (action.kind) {
                case zubrel::station::StationAction::Kind::Retry:
                    retried_.push_back(action.port);
                    return {action.port == "eth1", {}};
                case zubrel::station::StationAction::Kind::Stop:
                    ++stops_;
                    return {true, {}};
                case zubrel::station::StationAction::Kind::Serial:
                    if (action.serial == "SN-TAKEN")
                        return {false, "SN-TAKEN passed at 10:31 on eth2 as 02:00:5e:10:00:09"};
                    return {true, {}};
                case zubrel::station::StationAction::Kind::Drain:
                    pauses_.push_back("drain " + action.by);
                    return {true, {}};
                case zubrel::station::StationAction::Kind::Resume:
                    pauses_.push_back("resume " + action.by);
                    return {true, "cannot remove drained"};
                case zubrel::station::StationAction::Kind::Abort:
                case zubrel::station::StationAction::Kind::Reload:
                    break;
            }
            return {false, {}};
        };
        return StationApi(facts, sources, control, kLoopback, {"line3-pc"});
    }

    static HttpRequest Request(const std::string& method, const std::string& path,
                               std::map<std::string, std::string> headers = {}) {
        HttpRequest request;
        request.method = method;
        request.path = path;
        headers.emplace("host", "127.0.0.1:8032");
        request.headers = std::move(headers);
        return request;
    }

    std::function<std::unique_ptr<std::istream>(const std::string&)> record_ =
        [](const std::string&) -> std::unique_ptr<std::istream> {
        return std::make_unique<std::istringstream>(kRecord);
    };
    std::vector<std::string> retried_;
    int stops_ = 0;
    std::vector<zubrel::station::StationAction> actions_;
    std::vector<std::string> pauses_;  // "drain BY", "resume BY"
};

TEST(HostCheckTest, onlyTheListeningAddressOrThisMachineWithItsPort) {
    struct Case {
        ListenAddress listen;
        const char* host;
        bool allowed;
    };
    const ListenAddress every{"0.0.0.0", 8032};
    const ListenAddress wall{"198.18.0.1", 8032};
    for (const Case& test : {
             Case{kLoopback, "127.0.0.1:8032", true},
             Case{kLoopback, "localhost:8032", true},
             Case{kLoopback, "LocalHost:8032", true},
             Case{kLoopback, "line3-pc:8032", true},
             Case{kLoopback, "line3-pc.local:8032", false},  // not among the names given
             Case{kLoopback, "rebind.example:8032", false},
             Case{kLoopback, "127.0.0.1:8033", false},
             Case{kLoopback, "127.0.0.1", false},
             Case{kLoopback, "", false},
             Case{kLoopback, ":8032", false},
             Case{kLoopback, "[::1]:8032", false},
             Case{kLoopback, "127.0.0.1:8032.rebind.example", false},
             Case{kLoopback, "198.18.0.1:8032", false},
             Case{every, "198.18.0.7:8032", true},
             Case{every, "localhost:8032", true},
             Case{every, "rebind.example:8032", false},
             Case{wall, "198.18.0.1:8032", true},
             Case{wall, "localhost:8032", false},
             Case{{"198.18.0.1", 80}, "198.18.0.1", true},
         }) {
        EXPECT_EQ(HostIsAllowed(test.host, test.listen, {"line3-pc"}), test.allowed)
            << test.host << " listening on " << test.listen.address << ":" << test.listen.port;
    }
}

TEST(BearerTest, onlyTheWholeTokenAfterTheScheme) {
    EXPECT_TRUE(BearerMatches("Bearer " + kToken, kToken));
    EXPECT_TRUE(BearerMatches("bearer " + kToken, kToken));
    const std::vector<std::string> wrongs = {"Bearer " + kToken.substr(0, 31),
                                             "Bearer " + kToken + "0",
                                             "Bearer 1123456789abcdef0123456789abcdef",
                                             "Basic " + kToken,
                                             kToken,
                                             "",
                                             "Bearer ",
                                             "Bearer  " + kToken};
    for (const std::string& wrong : wrongs) {
        EXPECT_FALSE(BearerMatches(wrong, kToken)) << wrong;
    }
    EXPECT_FALSE(BearerMatches("Bearer ", ""));
}

TEST_F(StationApiTest, pathsAndMethodsEachGetTheirAnswer) {
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    const StationApi api = Api();
    for (const Case& test : {
             Case{"GET", "/", 200},
             Case{"HEAD", "/", 200},
             Case{"GET", "/station.js", 200},
             Case{"GET", "/station.css", 200},
             Case{"GET", "/api/v1/status", 200},
             Case{"GET", "/api/v1/events", 200},
             Case{"GET", "/api/v1/units", 200},
             Case{"GET", "/metrics", 200},
             Case{"GET", "/index.html", 404},
             Case{"GET", "/api/v1/../../etc/passwd", 404},
             Case{"GET", "/../station.js", 404},
             Case{"GET", "/api/v1/status/", 404},
             Case{"GET", "/api/v2/status", 404},
             Case{"DELETE", "/api/v1/status", 405},
             Case{"POST", "/", 405},
             Case{"OPTIONS", "/api/v1/stop", 405},
             Case{"GET", "/api/v1/stop", 405},
             Case{"GET", "/api/v1/ports/eth1/retry", 405},
             Case{"POST", "/api/v1/ports/eth9/retry", 404},
             Case{"POST", "/api/v1/ports/../retry", 404},
             Case{"POST", "/api/v1/ports//retry", 404},
         }) {
        const HttpResponse answer = api.Answer(Request(test.method, test.path));
        EXPECT_EQ(answer.status, test.status) << test.method << " " << test.path;
        for (const auto& [name, value] : answer.headers) {
            EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << "no cross-origin access";
        }
    }
    const HttpResponse page = api.Answer(Request("GET", "/"));
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<script src=\"/station.js\""), std::string::npos);
    EXPECT_EQ(page.body.find("http"), std::string::npos) << "nothing loaded from elsewhere";
}

TEST_F(StationApiTest, aWrongHostOrALongBodyIsRefusedWhateverThePath) {
    const StationApi api = Api();
    for (const char* path : {"/", "/api/v1/status", "/api/v1/stop", "/nothing"}) {
        HttpRequest request = Request("POST", path, {{"host", "rebind.example:8032"}});
        request.headers["host"] = "rebind.example:8032";
        request.headers["authorization"] = "Bearer " + kToken;
        EXPECT_EQ(api.Answer(request).status, 400) << path;
        request.headers["host"] = "127.0.0.1:8032";
        request.body.assign(kLongestBody + 1, 'x');
        EXPECT_EQ(api.Answer(request).status, 413) << path;
    }
    EXPECT_EQ(stops_, 0);
}

TEST_F(StationApiTest, controlOnlyWithTheTokenAndNeverWithoutATokenFile) {
    const StationApi api = Api();
    struct Case {
        std::map<std::string, std::string> headers;
        int status;
    };
    for (const Case& refused : {
             Case{{}, 401},
             Case{{{"authorization", "Bearer wrong-token-wrong-token-xx"}}, 401},
             Case{{{"authorization", "Basic " + kToken}}, 401},
             Case{{{"authorization", "Bearer " + kToken}, {"origin", "http://rebind.example"}},
                  403},
         }) {
        EXPECT_EQ(api.Answer(Request("POST", "/api/v1/stop", refused.headers)).status,
                  refused.status);
        EXPECT_EQ(api.Answer(Request("POST", "/api/v1/ports/eth1/retry", refused.headers)).status,
                  refused.status);
        EXPECT_EQ(api.Answer(Request("POST", "/api/v1/drain", refused.headers)).status,
                  refused.status);
    }
    EXPECT_EQ(stops_, 0);
    EXPECT_TRUE(retried_.empty());
    EXPECT_TRUE(pauses_.empty());

    const std::map<std::string, std::string> token = {{"authorization", "Bearer " + kToken},
                                                      {"origin", "http://127.0.0.1:8032"}};
    EXPECT_EQ(api.Answer(Request("POST", "/api/v1/ports/eth2/retry", token)).status, 409);
    EXPECT_EQ(api.Answer(Request("POST", "/api/v1/ports/eth1/retry", token)).status, 202);
    EXPECT_EQ(retried_, (std::vector<std::string>{"eth2", "eth1"}));
    HttpRequest drain = Request("POST", "/api/v1/drain", token);
    drain.client = "198.18.0.9";
    EXPECT_EQ(api.Answer(drain).status, 202);
    drain.path = "/api/v1/resume";
    const HttpResponse resumed = api.Answer(drain);
    EXPECT_EQ(resumed.status, 202);
    EXPECT_EQ(Json::parse(resumed.body)["problem"], "cannot remove drained");
    EXPECT_EQ(pauses_, (std::vector<std::string>{"drain api 198.18.0.9", "resume api 198.18.0.9"}));
    EXPECT_EQ(api.Answer(Request("GET", "/api/v1/drain", token)).status, 405);
    EXPECT_EQ(api.Answer(Request("POST", "/api/v1/stop", token)).status, 202);
    EXPECT_EQ(stops_, 1);

    const StationApi noControl = Api(std::nullopt);
    EXPECT_EQ(noControl.Answer(Request("POST", "/api/v1/stop", token)).status, 403);
    EXPECT_EQ(noControl.Answer(Request("POST", "/api/v1/ports/eth1/retry", token)).status, 403);
    EXPECT_EQ(stops_, 1);
    EXPECT_EQ(retried_.size(), 2u);
    EXPECT_EQ(Json::parse(noControl.Answer(Request("GET", "/api/v1/status")).body)["control"],
              false);
}

// A scanner at a fixture, or an MES, gives a port's unit its serial with the control token; a
// refusal says why; the units are found by serial.
TEST_F(StationApiTest, aSerialIsPostedAsPlainTextAndTheUnitsAreFoundByIt) {
    const StationApi api = Api();
    std::map<std::string, std::string> headers = {{"authorization", "Bearer " + kToken},
                                                  {"content-type", "text/plain"}};
    HttpRequest request = Request("POST", "/api/v1/ports/eth2/serial", headers);
    request.body = "SN-0042\r\n";
    request.client = "198.18.0.9";
    const HttpResponse taken = api.Answer(request);
    EXPECT_EQ(taken.status, 202) << taken.body;
    EXPECT_EQ(Json::parse(taken.body)["serial"], "SN-0042");
    ASSERT_EQ(actions_.size(), 1u);
    EXPECT_EQ(actions_[0].kind, zubrel::station::StationAction::Kind::Serial);
    EXPECT_EQ(actions_[0].port, "eth2");
    EXPECT_EQ(actions_[0].serial, "SN-0042");
    EXPECT_EQ(actions_[0].by, "api 198.18.0.9");

    request.body = "SN-TAKEN";
    const HttpResponse refused = api.Answer(request);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "eth2: SN-TAKEN passed at 10:31 on eth2 as 02:00:5e:10:00:09\n");
    request.headers["content-type"] = "application/json";
    EXPECT_EQ(api.Answer(request).status, 415);
    request.headers.erase("authorization");
    EXPECT_EQ(api.Answer(request).status, 401);
    EXPECT_EQ(api.Answer(Request("POST", "/api/v1/ports/eth9/serial", headers)).status, 404);
    EXPECT_EQ(actions_.size(), 2u);

    HttpRequest units = Request("GET", "/api/v1/units");
    units.query["serial"] = "SN-0001";
    const Json found = Json::parse(Whole(api.Answer(units)));
    ASSERT_EQ(found["units"].size(), 1u);
    EXPECT_EQ(found["units"][0]["interface"], "eth0");
    units.query["serial"] = "SN-9999";
    EXPECT_EQ(Json::parse(Whole(api.Answer(units)))["units"].size(), 0u);
}

// An action is never a port's name: a port named "stop" is retried, and the station goes on.
TEST(StationActionsTest, aPortNamedStopIsRetriedNotTheStationStopped) {
    StationSources sources;
    sources.snapshot = [] {
        StationSnapshot snapshot;
        PortSnapshot port;
        port.port = "stop";
        port.phase = PortPhase::Failed;
        snapshot.ports = {port};
        return snapshot;
    };
    sources.unitSeconds = [] { return UnitSeconds{}; };
    sources.record = [](const std::string&) { return std::make_unique<std::istringstream>(""); };
    std::vector<zubrel::station::StationAction> asked;
    StationControl control;
    control.token = kToken;
    control.act = [&](const zubrel::station::StationAction& action) {
        asked.push_back(action);
        return zubrel::station::ActionResult{true, {}};
    };
    const StationApi api(StationFacts{}, sources, control, kLoopback, {});
    HttpRequest request;
    request.method = "POST";
    request.path = "/api/v1/ports/stop/retry";
    request.headers = {{"host", "127.0.0.1:8032"}, {"authorization", "Bearer " + kToken}};
    EXPECT_EQ(api.Answer(request).status, 202);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, zubrel::station::StationAction::Kind::Retry);
    EXPECT_EQ(asked[0].port, "stop");
}

// What the operator must look at reaches the page: a record that cannot be written, a warning.
TEST(StationStatusTest, carriesTheRecordsProblemAndTheWarnings) {
    StationSnapshot snapshot = Snapshot();
    snapshot.recordProblem = "cannot write the record: No space left on device";
    snapshot.recordLinesKept = 2;
    snapshot.warnings = {"3 units in a row refused the login"};
    const Json status = zubrel::stationweb::StatusJson(snapshot, {});
    EXPECT_EQ(status["tally"]["record_problem"], snapshot.recordProblem);
    EXPECT_EQ(status["tally"]["warnings"], Json::array({"3 units in a row refused the login"}));
    EXPECT_EQ(status["tally"]["words"]["warning"], "3 units in a row refused the login");
    EXPECT_NE(status["tally"]["words"]["record"].get<std::string>().find("No space left"),
              std::string::npos);
}

// The tiles carry the station window's own words and colours.
TEST_F(StationApiTest, theStatusHasEachPortsTileInTheWindowsWordsAndColours) {
    const Json status = Json::parse(Api().Answer(Request("GET", "/api/v1/status")).body);
    EXPECT_EQ(status["image"]["name"], "UNIT.BIN");
    EXPECT_EQ(status["record"], "/var/lib/zubrel32/line3/station.jsonl");
    EXPECT_EQ(status["control"], true);
    EXPECT_EQ(status["tally"]["words"]["running"], "Running 0:01:15");
    EXPECT_EQ(status["tally"]["units_per_hour"], 96.0);
    ASSERT_EQ(status["ports"].size(), 3u);
    const StationSnapshot snapshot = Snapshot();
    for (std::size_t i = 0; i < snapshot.ports.size(); ++i) {
        const zubrel::stationwindow::TileView tile =
            zubrel::stationwindow::DescribePort(snapshot.ports[i]);
        const Json& port = status["ports"][i];
        EXPECT_EQ(port["interface"], snapshot.ports[i].port);
        EXPECT_EQ(port["tile"]["state"], tile.state);
        EXPECT_EQ(port["tile"]["detail"], tile.detail);
        EXPECT_EQ(port["tile"]["percent"], tile.percent);
        EXPECT_EQ(port["tile"]["can_retry"], tile.canRetry);
    }
    EXPECT_EQ(status["ports"][0]["tile"]["detail"], "block 0x400");
    EXPECT_EQ(status["ports"][1]["tile"]["state"], "FAILED");
    EXPECT_EQ(status["ports"][1]["tile"]["background"], "#7A0010");
    EXPECT_EQ(status["ports"][1]["tile"]["colour"], "#FFFFFF");
    EXPECT_EQ(status["ports"][2]["tile"]["background"], "#D8D8D8");
}

TEST_F(StationApiTest, unitsSinceATimeAsJsonOrAsTheRecordsCsv) {
    const StationApi api = Api();
    HttpRequest request = Request("GET", "/api/v1/units");
    const Json all = Json::parse(Whole(api.Answer(request)));
    ASSERT_EQ(all["units"].size(), 2u);
    EXPECT_EQ(all["units"][0]["outcome"], "succeeded");
    EXPECT_FALSE(all["units"][0].contains("event"));

    for (const char* since : {"2026-12-15T06:00Z", "2026-12-15T06:00:00Z", "2026-12-15T05:59:31Z",
                              "2026-12-15T06:00:10.000Z"}) {
        request.query["since"] = since;
        const Json later = Json::parse(Whole(api.Answer(request)));
        ASSERT_EQ(later["units"].size(), 1u) << since;
        EXPECT_EQ(later["units"][0]["interface"], "eth1") << since;
    }
    request.query["since"] = "2026-12-15";
    EXPECT_EQ(Json::parse(Whole(api.Answer(request)))["units"].size(), 2u);
    request.query["since"] = "2026-12-16";
    EXPECT_EQ(Json::parse(Whole(api.Answer(request)))["units"].size(), 0u);

    request.query["since"] = "2026-12-15T06:00Z";
    request.headers["accept"] = "text/csv";
    const HttpResponse csv = api.Answer(request);
    EXPECT_EQ(csv.contentType.rfind("text/csv", 0), 0u);
    EXPECT_EQ(
        Whole(csv),
        "interface,mac,address,image,sha256,started,ended,outcome,text,blocks,bytes,serial\r\n"
        "\"eth1\",\"02:00:5e:10:00:02\",\"198.18.0.11\",\"UNIT.BIN\",\"ab\","
        "\"2026-12-15T06:00:00.000Z\",\"2026-12-15T06:00:10.000Z\",\"failed\","
        "\"Flash programming failed!!\",3,768,\r\n");

    for (const char* bad : {"yesterday", "2026-13-01", "2026-12-15T25:00", "2026-12-15 06:00",
                            "2026-12-15T06:00+01:00", ""}) {
        request.query["since"] = bad;
        EXPECT_EQ(api.Answer(request).status, 400) << bad;
    }
}

// The evening shift asked for after midnight: the units of both days' files, and a unit cut
// short by a kill before midnight, which the start after it wrote interrupted, with no end.
TEST_F(StationApiTest, unitsSinceTheEveningBeforeAcrossTheDaysFilesWithTheInterruptedUnit) {
    zubrel::testing::TempDir folder;
    const auto unit = [](const std::string& mac, const std::string& started, const Json& ended) {
        return Json{{"event", "unit"},    {"interface", "eth0"}, {"mac", mac},
                    {"started", started}, {"ended", ended},      {"outcome", "succeeded"}}
            .dump();
    };
    Json interrupted = Json::parse(unit("02:00:5e:10:00:03", "2026-12-15T23:59:50.000Z", nullptr));
    interrupted["outcome"] = "interrupted";
    interrupted["found_unfinished"] = "2026-12-16T00:01:00.000Z";
    std::ofstream(folder.File("station-2026-12-14.jsonl"))
        << unit("02:00:5e:10:00:09", "2026-12-14T22:00:00.000Z", "2026-12-14T22:00:30.000Z")
        << "\n";
    std::ofstream(folder.File("station-2026-12-15.jsonl"))
        << unit("02:00:5e:10:00:01", "2026-12-15T10:00:00.000Z", "2026-12-15T10:00:30.000Z") << "\n"
        << unit("02:00:5e:10:00:02", "2026-12-15T22:30:00.000Z", "2026-12-15T22:30:30.000Z") << "\n"
        << R"({"event":"unit-start","interface":"eth0","mac":"02:00:5e:10:00:03","started":"2026-12-15T23:59:50.000Z"})"
        << "\n";
    std::ofstream(folder.File("station-2026-12-16.jsonl"))
        << interrupted.dump() << "\n"
        << unit("02:00:5e:10:00:04", "2026-12-16T00:05:00.000Z", "2026-12-16T00:05:30.000Z")
        << "\n";
    record_ = [files = zubrel::station::RecordFiles(folder.File("station-2026-12-16.jsonl"))](
                  const std::string& since) {
        return zubrel::station::ReadRecordFiles(files.Since(since.substr(0, 10)));
    };
    HttpRequest request = Request("GET", "/api/v1/units");
    request.query["since"] = "2026-12-15T18:00Z";

    const Json shift = Json::parse(Whole(Api().Answer(request)));
    std::vector<std::string> macs;
    for (const Json& line : shift["units"]) macs.push_back(line.value("mac", ""));
    EXPECT_EQ(macs, (std::vector<std::string>{"02:00:5e:10:00:02", "02:00:5e:10:00:03",
                                              "02:00:5e:10:00:04"}));
    request.headers["accept"] = "text/csv";
    const std::string csv = Whole(Api().Answer(request));
    EXPECT_NE(csv.find("\"02:00:5e:10:00:03\",,,,\"2026-12-15T23:59:50.000Z\",,\"interrupted\""),
              std::string::npos)
        << csv;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4) << csv;
}

// A record that cannot be written is a gauge, for an alert.
TEST(StationMetricsTest, recordLinesNotWrittenYetAreAGauge) {
    StationSnapshot snapshot = Snapshot();
    for (const int kept : {0, 3}) {
        snapshot.recordLinesKept = kept;
        EXPECT_NE(MetricsText(snapshot, {}, {})
                      .find("# TYPE zubrel32_record_unwritten_lines gauge\n"
                            "zubrel32_record_unwritten_lines " +
                            std::to_string(kept) + "\n"),
                  std::string::npos);
    }
}

// Made piece by piece, the units' answers are the very documents the record makes whole, with
// pieces of a few kilobytes however long the record.
TEST(UnitsPiecesTest, arePieceByPieceTheWholeDocuments) {
    std::string record;
    for (int i = 0; i < 2000; ++i) {
        record += R"({"event":"unit-start","interface":"eth0","mac":"02:00:5e:10:00:01"})"
                  "\n";
        record += R"({"event":"unit","interface":"eth0","mac":"02:00:5e:10:00:01","ended":"2026-12-15T)" +
                  std::string(i < 1000 ? "05" : "07") + R"(:00:00.000Z","outcome":"succeeded","text":"Succeed !!","blocks":16,"bytes":4096})"
                                                        "\n";
    }
    for (const std::string since : {"", "2026-12-15T06:00:00.000Z", "2027-01-01T00:00:00.000Z"}) {
        std::istringstream whole(record);
        const std::string json =
            UnitsJson(whole, since, "/var/lib/r.jsonl").dump(-1, ' ', false) + "\n";
        const AnswerPieces jsonPieces = UnitsJsonPieces(
            std::make_shared<std::istringstream>(record), since, "/var/lib/r.jsonl");
        std::string pieces;
        std::size_t largest = 0;
        for (std::string piece; jsonPieces(piece); piece.clear()) {
            largest = std::max(largest, piece.size());
            pieces += piece;
        }
        EXPECT_EQ(pieces, json) << since;
        EXPECT_LT(largest, 32768u) << since;

        std::istringstream again(record);
        const std::string csv = UnitsCsv(again, since);
        const AnswerPieces csvPieces =
            UnitsCsvPieces(std::make_shared<std::istringstream>(record), since);
        pieces.clear();
        largest = 0;
        for (std::string piece; csvPieces(piece); piece.clear()) {
            largest = std::max(largest, piece.size());
            pieces += piece;
        }
        EXPECT_EQ(pieces, csv) << since;
        EXPECT_LT(largest, 32768u) << since;
    }
}

// since= is read strictly: only days the calendar has, only times of day, a clock only with
// its zone; each refusal says what is wrong.
TEST(SinceTimeTest, refusesWhatIsNotATimeAndSaysWhy) {
    struct Case {
        const char* given;
        const char* time;  // nullptr: refused
        const char* said;
    };
    for (const Case& test : {
             Case{"2026-12-15", "2026-12-15T00:00:00.000Z", ""},
             Case{"2028-02-29T23:59Z", "2028-02-29T23:59:00.000Z", ""},
             Case{"2026-12-15T06:00:59.5Z", "2026-12-15T06:00:59.500Z", ""},
             Case{"2027-02-29", nullptr, "2027-02-29 is not a day of the calendar"},
             Case{"2027-02-30T00:00Z", nullptr, "2027-02-30 is not a day of the calendar"},
             Case{"2026-04-31", nullptr, "not a day of the calendar"},
             Case{"2100-02-29", nullptr, "not a day of the calendar"},
             Case{"2026-12-00", nullptr, "not a day of the calendar"},
             Case{"2027-01-01T00:11:60Z", nullptr, "not a time of day"},
             Case{"2027-01-01T24:00Z", nullptr, "not a time of day"},
             Case{"2027-01-01T00:60Z", nullptr, "not a time of day"},
             Case{"2027-01-01T00:11", nullptr, "has no zone"},
             Case{"2027-01-01T00:11:00.000", nullptr, "has no zone"},
             Case{"2027-01-01T00:11.5Z", nullptr, "as 2026-12-15 or"},
             Case{"2027-01-01T00:11:00+00:00", nullptr, "as 2026-12-15 or"},
         }) {
        std::string why;
        const std::optional<std::string> time = SinceTime(test.given, why);
        if (test.time == nullptr) {
            EXPECT_FALSE(time) << test.given;
            EXPECT_NE(why.find(test.said), std::string::npos) << test.given << ": " << why;
            EXPECT_EQ(RecordTime(test.given), std::nullopt) << test.given;
        } else {
            EXPECT_EQ(time, test.time) << test.given << ": " << why;
        }
    }
}

// A request is read strictly: what the maps would hide (a second Host, a NUL, a parameter given
// twice) is refused, and what headers alone refuse is refused before a body comes.
TEST_F(StationApiTest, requestsAreReadStrictly) {
    struct Case {
        const char* name;
        std::function<void(HttpRequest&)> change;
        int status;
    };
    const StationApi api = Api();
    for (const Case& test : {
             Case{"two Host headers",
                  [](HttpRequest& r) { r.repeatedHeaders.insert("host"); }, 400},
             Case{"a NUL", [](HttpRequest& r) { r.nulByte = true; }, 400},
             Case{"since twice",
                  [](HttpRequest& r) {
                      r.query["since"] = "2026-12-15";
                      r.repeatedQuery.insert("since");
                  },
                  400},
             Case{"a day that does not exist",
                  [](HttpRequest& r) { r.query["since"] = "2027-02-30"; }, 400},
             Case{"a second past 59",
                  [](HttpRequest& r) { r.query["since"] = "2027-01-01T00:11:60Z"; }, 400},
             Case{"a time without its zone",
                  [](HttpRequest& r) { r.query["since"] = "2027-01-01T00:11"; }, 400},
             Case{"a body announced too long",
                  [](HttpRequest& r) { r.headers["content-length"] = "1025"; }, 413},
             Case{"a body announced far too long",
                  [](HttpRequest& r) { r.headers["content-length"] = "99999999999999"; }, 413},
             Case{"one Host and one since", [](HttpRequest& r) { r.query["since"] = "2026-12-15"; },
                  200},
         }) {
        HttpRequest request = Request("GET", "/api/v1/units");
        test.change(request);
        const HttpResponse answer = api.Answer(request);
        EXPECT_EQ(answer.status, test.status) << test.name;
        const std::optional<HttpResponse> screened = api.Screen(request);
        EXPECT_EQ(screened.has_value(), test.status != 200) << test.name;
        if (screened) EXPECT_EQ(screened->status, test.status) << test.name;
    }
    // The headers of a control request are enough to refuse it: no 100 Continue to a wrong
    // token, nor to a wrong host, and nothing done.
    HttpRequest stop = Request("POST", "/api/v1/stop", {{"content-length", "10"}});
    EXPECT_EQ(api.Screen(stop)->status, 401);
    stop.headers["authorization"] = "Bearer " + kToken;
    EXPECT_FALSE(api.Screen(stop));
    stop.headers["host"] = "rebind.example:8032";
    EXPECT_EQ(api.Screen(stop)->status, 400);
    EXPECT_EQ(stops_, 0);
    // HEAD on the event stream says what it is and holds none open.
    const HttpResponse head = api.Answer(Request("HEAD", "/api/v1/events"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.contentType, "text/event-stream");
    EXPECT_FALSE(head.eventStream);
    EXPECT_TRUE(api.Answer(Request("GET", "/api/v1/events")).eventStream);
    EXPECT_FALSE(api.Answer(Request("HEAD", "/api/v1/units")).pieces) << "no record read";
}

// Failed tokens are counted in /metrics and said at most once a minute per address, with the
// count since that address's last line.
TEST_F(StationApiTest, failedTokensAreCountedAndSaidOnceAMinutePerAddress) {
    std::vector<std::string> said;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    StationFacts facts{"1.2.0", "UNIT.BIN", "ab", "/r.jsonl"};
    StationSources sources;
    sources.snapshot = [] { return Snapshot(); };
    sources.unitSeconds = [] { return UnitSeconds{}; };
    sources.record = [](const std::string&) {
        return std::make_unique<std::istringstream>(kRecord);
    };
    StationControl control;
    control.token = kToken;
    control.act = [](const zubrel::station::StationAction&) {
        return zubrel::station::ActionResult{true, {}};
    };
    control.warn = [&](const std::string& line) { said.push_back(line); };
    control.now = [&] { return now; };
    const StationApi api(facts, sources, control, kLoopback, {});
    const auto refused = [&](const std::string& client, const char* authorization) {
        HttpRequest request = Request("POST", "/api/v1/stop", {{"authorization", authorization}});
        request.client = client;
        EXPECT_EQ(api.Answer(request).status, 401);
    };
    refused("198.18.0.5", "Bearer wrong-wrong-wrong-wrong");
    refused("198.18.0.5", "");
    refused("198.18.0.6", "Bearer x");
    now += std::chrono::seconds(59);
    refused("198.18.0.5", "Bearer y");
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find("1 request(s) from 198.18.0.5"), std::string::npos) << said[0];
    EXPECT_NE(said[1].find("198.18.0.6"), std::string::npos) << said[1];
    now += std::chrono::seconds(1);
    refused("198.18.0.5", "Bearer z");
    ASSERT_EQ(said.size(), 3u);
    EXPECT_NE(said[2].find("3 request(s) from 198.18.0.5"), std::string::npos) << said[2];
    const std::string metrics = api.Answer(Request("GET", "/metrics")).body;
    EXPECT_NE(metrics.find("\nzubrel32_control_token_failures_total 5\n"), std::string::npos)
        << metrics;
    HttpRequest right = Request("POST", "/api/v1/stop", {{"authorization", "Bearer " + kToken}});
    EXPECT_EQ(api.Answer(right).status, 202);
    EXPECT_NE(api.Answer(Request("GET", "/metrics"))
                  .body.find("\nzubrel32_control_token_failures_total 5\n"),
              std::string::npos);
}

TEST_F(StationApiTest, metricsCountUnitsPortsAndSeconds) {
    const HttpResponse metrics = Api().Answer(Request("GET", "/metrics"));
    EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
    for (const char* line : {
             "zubrel32_units{outcome=\"passed\"} 1\n",
             "zubrel32_units{outcome=\"failed\"} 1\n",
             "zubrel32_sessions_total 2\n",
             "# TYPE zubrel32_units_total counter\n",
             "zubrel32_units_total{outcome=\"passed\",port=\"eth0\"} 1\n",
             "zubrel32_units_total{outcome=\"failed\",port=\"eth1\"} 1\n",
             "zubrel32_units_interrupted_total 0\n",
             "zubrel32_refusals_total 3\n",
             "zubrel32_checks_failed_total 1\n",
             "zubrel32_ports{phase=\"flashing\"} 1\n",
             "zubrel32_ports{phase=\"failed\"} 1\n",
             "zubrel32_ports{phase=\"waiting\"} 1\n",
             "zubrel32_ports{phase=\"gone\"} 0\n",
             "zubrel32_sessions_running 1\n",
             "zubrel32_unit_seconds_bucket{le=\"30\"} 0\n",
             "zubrel32_unit_seconds_bucket{le=\"60\"} 1\n",
             "zubrel32_unit_seconds_bucket{le=\"+Inf\"} 1\n",
             "zubrel32_unit_seconds_sum 30.5\n",
         }) {
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
    }
}

TEST(UnitLineSecondsTest, fromTheStartToTheEndAcrossMidnight) {
    EXPECT_EQ(UnitLineSeconds(Json::parse(
                  R"({"started":"2026-12-31T23:59:58.750Z","ended":"2027-01-01T00:00:01.000Z"})")),
              2.25);
    EXPECT_FALSE(UnitLineSeconds(Json::parse(R"({"started":"2026-12-31T23:59:58.750Z"})")));
    EXPECT_FALSE(UnitLineSeconds(Json::parse(R"({"started":"x","ended":"y"})")));
}

// Prometheus' buckets count the values at most their bound: a unit of exactly 10 s is in le="10".
TEST(UnitSecondsTest, aUnitOfExactlyABucketsSecondsIsInThatBucket) {
    UnitSeconds seconds;
    seconds.Add(10);
    EXPECT_EQ(seconds.atMost[0], 0);  // le="5"
    EXPECT_EQ(seconds.atMost[1], 1);  // le="10"
    EXPECT_EQ(seconds.atMost.back(), 1);
}

TEST(ServiceSettingsTest, aListenAddressIsAnIpv4AddressAndAPort) {
    std::string why;
    const auto listen = zubrel::station::ParseListenAddress("0.0.0.0:8032", why);
    ASSERT_TRUE(listen);
    EXPECT_EQ(listen->address, "0.0.0.0");
    EXPECT_EQ(listen->port, 8032);
    for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                            "localhost:8032", "127.1:8032", "127.0.0.256:8032", "[::1]:8032",
                            "127.0.0.1.:8032", ":8032", "127.0.0.1:80a"}) {
        EXPECT_FALSE(zubrel::station::ParseListenAddress(bad, why)) << bad;
        EXPECT_NE(why.find(bad), std::string::npos) << why;
    }
}

TEST(ServiceSettingsTest, aControlTokenFileIsKeptAsThePasswordFile) {
    zubrel::testing::TempDir folder;
    const auto token = [&](const std::string& text, mode_t mode) {
        const std::string path = folder.File("token");
        std::ofstream(path, std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
        return zubrel::station::ReadControlTokenFile(path);
    };
    EXPECT_EQ(token(kToken + "\n", 0600).token, kToken);
    EXPECT_EQ(token(kToken + "\r\nsecond line\n", 0400).token, kToken);
    struct Case {
        std::string text;
        mode_t mode;
        const char* said;
    };
    for (const Case& bad : {
             Case{kToken, 0640, "0640"},
             Case{kToken, 0604, "0604"},
             Case{kToken + " \n", 0600, "space or a tab"},
             Case{"short-token\n", 0600, "shorter than 16"},
             Case{"\n", 0600, "shorter than 16"},
             Case{kToken.substr(0, 8) + "\x01" + kToken.substr(8), 0600, "control character"},
         }) {
        const auto reading = token(bad.text, bad.mode);
        EXPECT_FALSE(reading.token) << bad.said;
        EXPECT_NE(reading.problem.find(bad.said), std::string::npos) << reading.problem;
        EXPECT_NE(reading.problem.find("control token file"), std::string::npos);
    }
    EXPECT_NE(
        zubrel::station::ReadControlTokenFile(folder.File("none")).problem.find("does not exist"),
        std::string::npos);
}

// A token file of another user is theirs to swap for a token of their own: refused, as root
// too (the service's credential belongs to the user it runs as).
TEST(ServiceSettingsTest, aControlTokenFileOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    zubrel::testing::TempDir folder;
    const std::string path = folder.File("token");
    std::ofstream(path) << kToken << "\n";
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(zubrel::station::ReadControlTokenFile(path).token, kToken);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    const auto reading = zubrel::station::ReadControlTokenFile(path);
    EXPECT_FALSE(reading.token);
    EXPECT_NE(reading.problem.find("it belongs to nobody (uid 65534), not to root (uid 0)"),
              std::string::npos)
        << reading.problem;
}

}  // namespace
