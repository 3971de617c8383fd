// zubrel32-flash station on a namespace station: the tool host with a port on each of four
// LANs, units at the factory address plugged behind them, every unit a simulated device. Needs
// root; skips without it, except under CI, where not running is a failure.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CapturedRun.h"
#include "JsonEvents.h"
#include "NamespaceLan.h"
#include "SimulatedDevice.h"
#include "Subprocess.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using zubrel::e2e::CapturedRun;
using zubrel::e2e::Events;
using zubrel::e2e::Json;
using zubrel::e2e::JsonLines;
using zubrel::e2e::LanLayout;
using zubrel::e2e::NamespaceLan;
using zubrel::e2e::SimulatedDevice;
using zubrel::e2e::Subprocess;
using zubrel::e2e::ToolPorts;
using zubrel::testing::ExpectedPayload;
using zubrel::testing::MakeImage;
using zubrel::testing::TempDir;

constexpr char kPrefix[] = "zubrel-station";
const std::string kFactory = NamespaceLan::DeviceAddress(1);

class StationTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = NamespaceLan::WhyUnavailable();
        if (!why.empty()) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && *ci != '\0') FAIL() << "must run under CI, but: " << why;
            GTEST_SKIP() << "end-to-end tests skipped: " << why;
        }
        ::unsetenv("ZUBREL32_PASSWORD");
        ::setenv("XDG_CONFIG_HOME", folder_.File("config").c_str(), 1);
        NamespaceLan::RemoveLeftovers(kPrefix);
        LanLayout layout{0};
        layout.ports = ToolPorts::PortPerLan;
        layout.lans = 4;
        lan_ = std::make_unique<NamespaceLan>(kPrefix, layout);
        ASSERT_TRUE(lan_->Ok()) << lan_->Error();
        image_ = MakeImage(16 + 16 * 256, 9);
        imagePath_ = folder_.Write("UNIT.BIN", image_);
        record_ = folder_.File("station.jsonl");
    }

    void TearDown() override {
        if (HasFailure()) {
            std::printf("--- station output:\n%s--- station errors:\n%s--- record:\n%s",
                        last_.out.c_str(), last_.err.c_str(), Record().c_str());
            for (const auto& unit : units_) std::printf("---\n%s", unit->Log().c_str());
        }
        Signal("KILL");
        if (running_.valid()) running_.wait();
        units_.clear();
        lan_.reset();
    }

    // A unit at the factory address behind port `port` (eth0 is 1), started; its number.
    int Plug(int port, const std::vector<std::string>& options = {}, const std::string& mac = "") {
        const int unit = lan_->AddDevice(port, kFactory);
        EXPECT_NE(unit, 0) << lan_->Error();
        if (unit == 0) return 0;
        if (!mac.empty()) {
            EXPECT_TRUE(lan_->SetDeviceMac(unit, mac)) << lan_->Error();
        }
        units_.push_back(std::make_unique<SimulatedDevice>(ZUBREL32_DEVICESIM, folder_.File(""),
                                                           "unit" + std::to_string(unit)));
        EXPECT_TRUE(units_.back()->Start(lan_->DeviceNamespace(unit), options));
        return unit;
    }

    std::vector<std::string> Station(std::vector<std::string> extra) {
        std::vector<std::string> argv{"ip",           "netns",   "exec",     lan_->ToolNamespace(),
                                      ZUBREL32_FLASH, "station", imagePath_, "--record",
                                      record_};
        for (const char* port : {"eth0", "eth1", "eth2", "eth3"}) {
            argv.insert(argv.end(), {"--interface", port});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    // Runs a station to its end.
    const CapturedRun& RunStation(std::vector<std::string> extra) {
        last_ = CapturedRun::Of(Station(std::move(extra)), 90s);
        return last_;
    }
    // Starts a station that runs until signalled; Ended() waits for it.
    void StartStation(std::vector<std::string> extra = {}) {
        const std::vector<std::string> argv = Station(std::move(extra));
        running_ = std::async(std::launch::async, [argv] { return CapturedRun::Of(argv, 120s); });
    }
    const CapturedRun& Ended() {
        last_ = running_.get();
        return last_;
    }
    // Sends a signal to the running station, found by its record's unique path (or its
    // config's, as the service runs it).
    void Signal(const std::string& name) {
        Subprocess::Run({"pkill", "-" + name, "-f",
                         "zubrel32-flash station .*" + (config_.empty() ? record_ : config_)});
    }

    // The service as its unit runs it: the config, the password and the token from a
    // credentials folder, the record in its state folder, as a user of no privilege (nobody)
    // with no capability, its output taken for the journal.
    void StartService(const std::string& config) {
        ::chmod(folder_.File("").c_str(), 0755);  // for nobody to reach the image and config
        const std::string state = folder_.File("state");
        const std::string credentials = folder_.File("credentials");
        for (const std::string& folder : {state, credentials}) {
            std::filesystem::create_directory(folder);
            EXPECT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
        }
        for (const auto& [name, text] : {std::pair<std::string, std::string>{"password", kPassword},
                                         {"control-token", kToken}}) {
            const std::string path = credentials + "/" + name;
            std::ofstream(path) << text << "\n";
            EXPECT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
            ::chmod(path.c_str(), 0400);
        }
        ::chmod(credentials.c_str(), 0500);
        ::chmod(state.c_str(), 0700);
        config_ = folder_.File("line3.conf");
        std::ofstream(config_) << config;
        const std::string run =
            "journal=$(stat -L -c %d:%i /proc/$$/fd/1); exec env -i PATH=/usr/bin:/bin "
            "JOURNAL_STREAM=$journal STATE_DIRECTORY=" +
            state + " CREDENTIALS_DIRECTORY=" + credentials +
            " setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all "
            "--bounding-set=-all --no-new-privs " +
            ZUBREL32_FLASH + " station --config " + config_ + " --password-file " + credentials +
            "/password --control-token-file " + credentials + "/control-token";
        const std::vector<std::string> argv{"ip", "netns", "exec", lan_->ToolNamespace(),
                                            "sh", "-c",    run};
        running_ = std::async(std::launch::async, [argv] { return CapturedRun::Of(argv, 150s); });
        ASSERT_TRUE(WaitFor([&] { return Http("GET", "/api/v1/status").status == 200; }, 20s));
        for (const auto& entry : std::filesystem::directory_iterator(state)) {
            record_ = entry.path().string();  // station-YYYY-MM-DD.jsonl, or its lock
            if (record_.size() > 6 && record_.substr(record_.size() - 6) == ".jsonl") break;
        }
    }

    struct HttpAnswer {
        int status = 0;
        std::string body;
    };
    // A request from the station's own machine, as curl sends it.
    HttpAnswer Http(const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers = {}) {
        std::vector<std::string> argv{"ip",   "netns", "exec", lan_->ToolNamespace(),
                                      "curl", "-s",    "-m",   "5",
                                      "-X",   method,  "-w",   "\n%{http_code}"};
        for (const std::string& header : headers) argv.insert(argv.end(), {"-H", header});
        argv.push_back("http://127.0.0.1:8032" + path);
        std::string output;
        Subprocess::Run(argv, &output);
        const std::size_t last = output.rfind('\n');
        if (last == std::string::npos) return {};
        return {std::atoi(output.c_str() + last + 1), output.substr(0, last)};
    }
    // The page's helper (tests/e2e/station_page.py) inside the station's namespace.
    std::vector<std::string> PageHelper(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{
            "ip", "netns", "exec", lan_->ToolNamespace(), "/usr/bin/python3", ZUBREL32_PAGE_HELPER};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    static constexpr uid_t kNobody = 65534;
    static constexpr char kPassword[] = "line3-secret";
    static constexpr char kToken[] = "7f3c0a9e51d24b6b8e0f1a2c3d4e5f60";
    std::string config_;

    std::string Record() const {
        std::ifstream in(record_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The record's end lines, as they stand.
    Events Finished() const {
        Events finished;
        std::istringstream lines(Record());
        for (std::string text; std::getline(lines, text);) {
            const Json line = Json::parse(text, nullptr, false);
            if (line.is_object() && line["event"] == "unit") finished.push_back(line);
        }
        return finished;
    }
    bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (condition()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return condition();
    }

    SimulatedDevice& Unit(int unit) { return *units_.at(static_cast<std::size_t>(unit) - 1); }
    int Connections(int unit) { return Unit(unit).Connections(); }

    TempDir folder_;
    std::unique_ptr<NamespaceLan> lan_;
    std::vector<std::unique_ptr<SimulatedDevice>> units_;
    std::vector<std::uint8_t> image_;
    std::string imagePath_;
    std::string record_;
    std::future<CapturedRun> running_;
    CapturedRun last_;
};

std::string LineConfig(const std::string& image) {
    return "# line 3\nimage = \"" + image +
           "\"\ninterface = [\"eth0\", \"eth1\", \"eth2\", \"eth3\"]\n"
           "listen = \"127.0.0.1:8032\"\n";
}

// Units plugged before the start are flashed at once, each through its own port; two units on
// one port are never contacted; one link-layer address behind two ports is two units.
TEST_F(StationTest, unitsAtTheStartAreFlashedThroughTheirPortsAndTwoOnOnePortNever) {
    const int first = Plug(1);
    const int clashA = Plug(2);
    const int clashB = Plug(2);
    const int twinA = Plug(3, {}, "02:00:5e:10:00:01");
    const int twinB = Plug(4, {}, "02:00:5e:10:00:01");

    const Events events = JsonLines(RunStation({"--units", "3", "--json"}));

    EXPECT_EQ(last_.status, 0) << last_.err;
    for (const int unit : {first, twinA, twinB}) {
        EXPECT_EQ(Connections(unit), 1) << unit;
        EXPECT_EQ(Unit(unit).Payload(), ExpectedPayload(image_)) << unit;
    }
    EXPECT_EQ(Connections(clashA) + Connections(clashB), 0);
    const Events finished = Finished();
    ASSERT_EQ(finished.size(), 3u) << Record();
    std::set<std::string> ports;
    for (const Json& line : finished) {
        EXPECT_EQ(line["outcome"], "succeeded");
        ports.insert(line["interface"].get<std::string>());
    }
    EXPECT_EQ(ports, (std::set<std::string>{"eth0", "eth2", "eth3"}));
    bool refused = false;
    for (const Json& event : events) {
        refused = refused || (event["event"] == "port" && event["interface"] == "eth1" &&
                              event["state"] == "refused");
    }
    EXPECT_TRUE(refused) << last_.out;
}

// A passed unit left plugged is not flashed again, a swapped one is; a failing unit is not
// retried while it stays, and the run ends with 1.
TEST_F(StationTest, aDoneUnitLeftPluggedIsLeftAloneAndASwappedOneIsFlashed) {
    const int done = Plug(1);
    const int failing = Plug(2, {"--answer-at", "2:+"});
    StartStation({"--json"});
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 2; })) << Record();
    std::this_thread::sleep_for(5s);  // two probe cycles and more
    EXPECT_EQ(Connections(done), 1);
    EXPECT_EQ(Connections(failing), 1);

    ASSERT_TRUE(lan_->Unplug(done)) << lan_->Error();
    const int swapped = Plug(1);
    const int later = Plug(3);
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 4; })) << Record();
    Signal("TERM");

    EXPECT_EQ(Ended().status, 1) << last_.err;
    EXPECT_EQ(Unit(swapped).Payload(), ExpectedPayload(image_));
    EXPECT_EQ(Unit(later).Payload(), ExpectedPayload(image_));
    EXPECT_EQ(Connections(failing), 1);
    const Events finished = Finished();
    ASSERT_EQ(finished.size(), 4u);
    int failed = 0;
    for (const Json& line : finished) {
        if (line["interface"] != "eth1") {
            EXPECT_EQ(line["outcome"], "succeeded") << line.dump();
            continue;
        }
        ++failed;
        EXPECT_EQ(line["outcome"], "failed");
        EXPECT_EQ(line["text"], "Incorrect ROM for this product!!");
    }
    EXPECT_EQ(failed, 1);
}

// Killed mid-flash, the next start writes the unit interrupted and flashes it again; Ctrl+C
// during that session lets it finish; a third run on the same record leaves it alone.
TEST_F(StationTest, aUnitCutShortIsFlashedAgainAndOneThatPassedIsNot) {
    const int unit = Plug(1, {"--delay-ms", "150"});
    StartStation({"--json"});
    ASSERT_TRUE(WaitFor([&] { return Record().find("unit-start") != std::string::npos; }));
    std::this_thread::sleep_for(2500ms);  // the login pause, and some blocks
    Signal("KILL");
    Ended();
    EXPECT_EQ(Connections(unit), 1);

    StartStation({"--json"});
    ASSERT_TRUE(WaitFor([&] { return Connections(unit) == 2; })) << Record();
    std::this_thread::sleep_for(500ms);
    Signal("INT");
    EXPECT_EQ(Ended().status, 0) << last_.err;
    Events finished = Finished();
    ASSERT_EQ(finished.size(), 2u) << Record();
    EXPECT_EQ(finished[0]["outcome"], "interrupted");
    EXPECT_EQ(finished[1]["outcome"], "succeeded");
    EXPECT_EQ(Unit(unit).Payload(), ExpectedPayload(image_));

    StartStation({"--json"});
    std::this_thread::sleep_for(5s);
    Signal("TERM");
    EXPECT_EQ(Ended().status, 0) << last_.err;
    EXPECT_EQ(Connections(unit), 2);
    EXPECT_EQ(Finished().size(), 2u);
}

// The service's command line as its unit runs it flashes units behind every port as nobody,
// with no capability, the password from its credential; the API agrees with the record; bad
// requests are answered or dropped while a unit flashes; control needs the token.
TEST_F(StationTest, theServiceAsItsUnitRunsItServesTheRecordAndShrugsOffBadRequests) {
    const std::vector<std::string> password{"--password", kPassword};
    const int first = Plug(1, password);
    const int second = Plug(2, password);
    std::vector<std::string> failingOptions = password;
    failingOptions.insert(failingOptions.end(), {"--answer-at", "2:+"});
    const int failing = Plug(3, failingOptions);
    std::vector<std::string> slowOptions = password;
    slowOptions.insert(slowOptions.end(),
                       {"--delay-ms", "500", "--single-byte-answers", "--single-byte-gap", "700"});
    const int slow = Plug(4, slowOptions);
    StartService(LineConfig(imagePath_));
    ASSERT_FALSE(HasFailure());

    // While the slow unit flashes, every bad request is answered 4xx or its connection closed.
    ASSERT_TRUE(WaitFor([&] { return Connections(slow) == 1; }, 20s));
    std::string output;
    EXPECT_EQ(Subprocess::Run(PageHelper({"bad-requests", "127.0.0.1", "8032"}), &output), 0)
        << output;
    const Json bad = Json::parse(output, nullptr, false);
    ASSERT_TRUE(bad.is_object()) << output;
    for (const auto& [name, answer] : bad.items()) {
        if (name == "thousand connections") {
            EXPECT_LE(answer["kept"].get<int>(), 64) << output;
            EXPECT_EQ(answer["then"], 200) << output;
        } else if (name == "slow client closed after seconds") {
            EXPECT_LE(answer.get<double>(), 15) << output;
        } else if (name == "status after") {
            EXPECT_EQ(answer, 200) << output;
        } else {
            EXPECT_TRUE(answer == "closed" ||
                        (answer.is_number() && answer.get<int>() >= 400 && answer.get<int>() < 500))
                << name << ": " << answer;
        }
    }
    EXPECT_FALSE(Unit(slow).HasPayload()) << "the bad requests took longer than the unit";

    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 4; }, 60s)) << Record();
    for (const int unit : {first, second, slow}) {
        EXPECT_EQ(Unit(unit).Payload(), ExpectedPayload(image_)) << unit;
    }
    struct stat record {};
    ASSERT_EQ(::stat(record_.c_str(), &record), 0) << record_;
    EXPECT_EQ(record.st_uid, kNobody) << "the station ran as nobody";

    // The status and the units say what the record says.
    const Json status = Json::parse(Http("GET", "/api/v1/status").body, nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["tally"]["passed"], 3);
    EXPECT_EQ(status["tally"]["failed"], 1);
    EXPECT_EQ(status["record"], record_);
    EXPECT_EQ(status["control"], true);
    const Events finished = Finished();
    std::string failedText;
    for (const Json& line : finished) {
        if (line["interface"] == "eth2") failedText = line["text"];
    }
    EXPECT_EQ(status["ports"][2]["tile"]["state"], "FAILED");
    EXPECT_EQ(status["ports"][2]["tile"]["detail"], failedText);
    const Json units =
        Json::parse(Http("GET", "/api/v1/units?since=2000-01-01").body, nullptr, false);
    ASSERT_TRUE(units.is_object());
    ASSERT_EQ(units["units"].size(), finished.size());
    for (std::size_t i = 0; i < finished.size(); ++i) {
        Json line = finished[i];
        line.erase("event");
        EXPECT_EQ(units["units"][i], line);
    }
    std::string csv;
    Subprocess::Run({ZUBREL32_FLASH, "record", record_, "--csv"}, &csv);
    EXPECT_EQ(Http("GET", "/api/v1/units", {"Accept: text/csv"}).body, csv);
    // Prometheus' own parser reads the metrics.
    const HttpAnswer metrics = Http("GET", "/metrics");
    EXPECT_NE(metrics.body.find("zubrel32_units{outcome=\"passed\"} 3\n"), std::string::npos);
    const std::string parse =
        "/usr/bin/python3 -c 'import sys; from prometheus_client.parser import "
        "text_string_to_metric_families as parse; print(len(list(parse(sys.stdin.read()))))'";
    std::string families;
    EXPECT_EQ(Subprocess::Run({"sh", "-c", "printf %s \"$0\" | " + parse, metrics.body}, &families),
              0)
        << families;

    // Control: refused without the token, done with it.
    const std::string token = std::string("Authorization: Bearer ") + kToken;
    EXPECT_EQ(Http("POST", "/api/v1/ports/eth2/retry").status, 401);
    EXPECT_EQ(Http("POST", "/api/v1/ports/eth2/retry", {"Authorization: Bearer wrong"}).status,
              401);
    EXPECT_EQ(Http("POST", "/api/v1/stop").status, 401);
    std::this_thread::sleep_for(3s);  // a probe cycle and more
    EXPECT_EQ(Connections(failing), 1);
    EXPECT_EQ(Http("GET", "/api/v1/status").status, 200) << "still running";
    EXPECT_EQ(Http("POST", "/api/v1/ports/eth2/retry", {token}).status, 202);
    EXPECT_TRUE(WaitFor([&] { return Finished().size() == 5; }, 20s)) << Record();
    EXPECT_EQ(Connections(failing), 2);
    EXPECT_EQ(Http("POST", "/api/v1/stop", {token}).status, 202);
    EXPECT_EQ(Ended().status, 1) << last_.err;  // a unit of the run failed

    // The journal: a line per finished unit, nothing else but the closing tally.
    int unitLines = 0;
    for (const auto& line : last_.lines) {
        if (line.text.rfind("passed ", 0) == 0) continue;  // the tally
        ++unitLines;
        const bool failed = line.text.rfind("<4>eth2 ", 0) == 0 &&
                            line.text.find(" failed ") != std::string::npos &&
                            line.text.find(failedText) != std::string::npos;
        const bool passed = line.text.find(" succeeded ") != std::string::npos;
        EXPECT_TRUE(failed || passed) << line.text;
    }
    EXPECT_EQ(unitLines, 5) << last_.out;
}

// The page in a real browser follows a unit plugged from WAITING through FLASHING to PASSED
// without a reload, and shows a failed unit's text.
TEST_F(StationTest, thePageInABrowserFollowsAUnitWithoutAReload) {
    if (::access("/usr/bin/chromium", X_OK) != 0 || ::access("/usr/bin/chromedriver", X_OK) != 0) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && *ci != '\0') FAIL() << "chromium and chromium-driver are needed";
        GTEST_SKIP() << "end-to-end tests skipped: no chromium or chromium-driver";
    }
    const std::vector<std::string> password{"--password", kPassword};
    Plug(1, password);
    std::vector<std::string> slowOptions = password;
    slowOptions.insert(slowOptions.end(), {"--single-byte-answers", "--single-byte-gap", "3000"});
    Plug(2, slowOptions);  // still flashing when the picture is taken
    std::vector<std::string> failingOptions = password;
    failingOptions.insert(failingOptions.end(), {"--answer-at", "2:+"});
    Plug(3, failingOptions);
    StartService(LineConfig(imagePath_));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 2; }, 30s)) << Record();  // eth0, eth2

    const std::string ready = folder_.File("page-ready");
    const char* kept = std::getenv("ZUBREL32_PAGE_SCREENSHOT");
    const std::string screenshot = kept != nullptr ? kept : folder_.File("station-page.png");
    const std::vector<std::string> argv =
        PageHelper({"browser", "127.0.0.1", "8032", ready, screenshot});
    auto browser = std::async(std::launch::async, [argv] { return CapturedRun::Of(argv, 90s); });
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(ready); }, 60s));
    std::vector<std::string> unitOptions = password;
    unitOptions.insert(unitOptions.end(), {"--delay-ms", "100"});
    Plug(4, unitOptions);
    const CapturedRun page = browser.get();
    ASSERT_EQ(page.status, 0) << page.err;
    const Json seen = Json::parse(page.out, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << page.out << page.err;
    EXPECT_EQ(seen["eth3"], Json::parse(R"(["WAITING", "FLASHING", "PASSED"])")) << page.out;
    EXPECT_EQ(seen["reloaded"], false);
    std::string failedText;
    for (const Json& line : Finished()) {
        if (line["interface"] == "eth2") failedText = line["text"];
    }
    bool failedShown = false;
    for (const Json& tile : seen["tiles"]) {
        if (tile["port"] != "eth2") continue;
        failedShown = tile["state"] == "FAILED" && tile["detail"] == failedText &&
                      tile["background"] == "rgb(122, 0, 16)";  // the window's dark red
    }
    EXPECT_TRUE(failedShown) << page.out;
    EXPECT_TRUE(std::filesystem::exists(screenshot));
}

}  // namespace
