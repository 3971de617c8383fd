// The station's page in headless chromium at the screens it is shown on, from a phone held in a
// hand (360 px wide) to a wall display (3840 px): the real page and server over loopback, a
// scripted station of 1 to 32 ports, every tile in one of its hardest states. No text is wider
// than its box or set under 12 px (9 pt), the page never scrolls across, and on a wall display
// the tiles fill the screen.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/CapturedRun.h"
#include "e2e/NamespaceLan.h"
#include "stationweb/HttpServer.h"
#include "stationweb/StationApi.h"

namespace {

using zubrel::station::ListenAddress;
using zubrel::station::PortPhase;
using zubrel::station::PortSnapshot;
using zubrel::station::StationSnapshot;
using namespace zubrel::stationweb;
using zubrel::e2e::CapturedRun;
using Json = nlohmann::json;

// The longest texts a tile shows: the engine's refusals, a device's refusal, a reason as long as
// any the station gives, a port gone, a unit passed earlier elsewhere, one being identified.
PortSnapshot Hard(int index) {
    PortSnapshot port;
    // As long as Linux lets an interface's name be (15 bytes), as a USB adapter's are.
    char name[24];
    std::snprintf(name, sizeof name, "enx00e04c68%04x", index);
    port.port = name;
    port.mac = "02:00:5e:00:00:" + std::to_string(10 + index);
    port.lastUnitSeconds = 1234.5;
    switch (index % 9) {
        case 0:
            port.phase = PortPhase::Failed;
            port.text = "Incorrect ROM for this product!!";
            break;
        case 1:
            port.phase = PortPhase::Refused;
            port.text =
                "the unit's link-layer address cannot be read, so a flashed unit could not be "
                "told from a new one";
            port.mac.clear();
            break;
        case 2:
            port.phase = PortPhase::Flashing;
            port.payloadBytes = 131072;
            port.acceptedBytes = 65536;
            port.blockAddress = 0x10000;
            break;
        case 3:
            port.phase = PortPhase::Refused;
            port.text =
                "this port shares a network with another station port: one unit seen through both";
            break;
        case 4:
            port.phase = PortPhase::Refused;
            port.text =
                "the unit answered from its own cache and never asked for this host's address "
                "after the probe, so who answers now is not proven: unplug it";
            break;
        case 5:
            port.phase = PortPhase::Gone;
            port.text = "the port's interface is not there: plug the adapter back in";
            break;
        case 6:
            port.phase = PortPhase::PassedEarlier;
            port.text = "passed earlier at 2027-01-04 23:59:59 on enx00e04c68ffff: remove the "
                        "unit, or Retry to flash it again";
            break;
        case 7:
            port.phase = PortPhase::Identifying;
            port.text = "identifying: confirming the unit's link-layer address";
            break;
        default:
            port.phase = PortPhase::Waiting;
            break;
    }
    return port;
}

StationSnapshot HardStation(int ports) {
    StationSnapshot snapshot;
    for (int index = 0; index < ports; ++index) snapshot.ports.push_back(Hard(index));
    snapshot.passed = 12345;
    snapshot.failed = 678;
    snapshot.attempts = 13023;
    snapshot.secondsRunning = 99 * 3600 + 59 * 60;
    snapshot.unitsPerHour = 1234.5;
    snapshot.passedEarlier = 321;
    return snapshot;
}

// A port on loopback that nothing listens on now.
int FreePort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// Phones, tablets, laptops and wall displays, as CSS pixels at a device scale of 1.
const char* const kScreens[] = {"360x740",  "412x915",  "768x1024",  "1024x600",  "1280x720",
                                "1366x768", "1600x900", "1920x1080", "2560x1440", "3840x2160"};

bool IsWall(const std::string& screen) {
    const int width = std::stoi(screen);
    const int height = std::stoi(screen.substr(screen.find('x') + 1));
    return width >= 1366 && height >= 768;
}

class StationPageFitTest : public ::testing::TestWithParam<int> {};

TEST_P(StationPageFitTest, everyTextIsWholeAtEveryWidthAndTheTilesFillAWallDisplay) {
    const bool chromium =
        ::access("/usr/bin/chromium", X_OK) == 0 && ::access("/usr/bin/chromedriver", X_OK) == 0;
    ZUBREL32_SKIP_OR_FAIL_UNDER_CI("page tests", chromium ? "" : "no chromium or chromium-driver");
    const int ports = GetParam();
    const ListenAddress listen{"127.0.0.1", FreePort()};
    StationFacts facts{"1.2.0", "LINE3-2027-01-05-RELEASE.BIN", std::string(64, 'a'),
                       "/var/lib/zubrel32/line3/station-2027-01-05.jsonl"};
    StationSources sources;
    sources.snapshot = [ports] { return HardStation(ports); };
    sources.unitSeconds = [] { return UnitSeconds{}; };
    sources.record = [](const std::string&) { return std::make_unique<std::istringstream>(""); };
    StationControl control;
    control.token = std::string(32, 'f');  // Retry on the failed tiles, the token and Stop
    control.act = [](const zubrel::station::StationAction&) {
        return zubrel::station::ActionResult{true, {}};
    };
    const StationApi api(facts, sources, control, listen, {});
    StationFeed feed;
    std::string why;
    const std::unique_ptr<HttpServer> server = StartHttpServer(listen, api, feed, why);
    ASSERT_TRUE(server) << why;

    std::vector<std::string> argv{"/usr/bin/python3", ZUBREL32_PAGE_FIT,
                                  "http://127.0.0.1:" + std::to_string(listen.port) + "/",
                                  std::to_string(ports)};
    argv.insert(argv.end(), std::begin(kScreens), std::end(kScreens));
    const CapturedRun page = CapturedRun::Of(argv, std::chrono::seconds(100));
    server->Stop();
    ASSERT_EQ(page.status, 0) << page.err;
    const Json seen = Json::parse(page.out, nullptr, false);
    ASSERT_TRUE(seen.is_array()) << page.out << page.err;
    ASSERT_EQ(seen.size(), std::size(kScreens));
    for (const Json& screen : seen) {
        const std::string size = screen["screen"];
        SCOPED_TRACE(size + ", " + std::to_string(ports) + " ports");
        EXPECT_EQ(screen["tiles"], ports);
        EXPECT_EQ(screen["cut"], Json::array()) << screen.dump(1);
        EXPECT_FALSE(screen["scrolls_across"]) << screen.dump(1);
        EXPECT_GE(screen["smallest_font"], 12.0) << screen.dump(1);
        // On a wall display every tile is on the screen at once, and the tiles take most of it,
        // with no row left half empty.
        if (IsWall(size) && ports <= 8) {
            EXPECT_TRUE(screen["fits"]) << screen.dump(1);
            EXPECT_GE(screen["tiles_share"], 0.5) << screen.dump(1);
            const int columns = screen["columns"];
            EXPECT_LT(columns * ((ports + columns - 1) / columns) - ports, columns / 2 + 1)
                << screen.dump(1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, StationPageFitTest, ::testing::Values(1, 8, 24, 32),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "ports";
                         });

}  // namespace
