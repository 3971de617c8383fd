// zubrel32-station.exe, the station window on Windows, under Wine and a virtual X display inside
// the tool host of a namespace station: a unit behind each of two ports, each at an address of
// its own (what Wine can show: it steers no session to a port, so the routing table must already
// lead to each unit through its port). Started with --start as a line's shortcut starts it; its
// tiles and tally are read by control from another process (zubrel32-station-probe.exe), Retry
// is clicked through the X server, and the window is closed as with its close box.
//
// Needs root, xdotool, Xvfb and the Windows build: ZUBREL32_WINDOWS_STATION names
// zubrel32-station.exe (scripts/test.sh sets it after scripts/build-windows.sh); the probe and
// the Wine prefix are found beside it in the build tree. Skips with one line otherwise; under
// CI, not being root is a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NamespaceLan.h"
#include "SimulatedDevice.h"
#include "Subprocess.h"
#include "WineDesk.h"
#include "WineInNamespace.h"
#include "Zubrel32StationWindows/StationControlNumbers.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using zubrel::e2e::LanLayout;
using zubrel::e2e::NamespaceLan;
using zubrel::e2e::Setting;
using zubrel::e2e::SimulatedDevice;
using zubrel::e2e::Subprocess;
using zubrel::e2e::ToolPorts;
using zubrel::e2e::WindowsPath;
using zubrel::e2e::WineDesk;
using zubrel::testing::ExpectedPayload;
using zubrel::testing::MakeImage;
using zubrel::testing::TempDir;
namespace fs = std::filesystem;

constexpr char kPrefix[] = "zubrel-winst";

// build-win/Zubrel32StationWindows/zubrel32-station.exe -> build-win
fs::path BuildTree() {
    return fs::path(Setting("ZUBREL32_WINDOWS_STATION")).parent_path().parent_path();
}
std::string Probe() { return BuildTree() / "tests/windows/zubrel32-station-probe.exe"; }
// The prefix of the windows' in-process tests: its windows are left to no window manager.
std::string Prefix() {
    return Setting("ZUBREL32_WINEPREFIX_DISPLAY", BuildTree() / "wineprefix-display");
}

std::string Tile(int index, int part) {
    return std::to_string(IDC_FIRST_TILE + index) + "." + std::to_string(part);
}

// What the probe read of the window: each control's text and whether it is shown, by number.
struct Controls {
    std::map<std::string, std::pair<bool, std::string>> byId;
    bool up = false;
    std::string Text(const std::string& id) const {
        const auto found = byId.find(id);
        return found == byId.end() ? std::string() : found->second.second;
    }
    std::string Text(int id) const { return Text(std::to_string(id)); }
    bool Shown(const std::string& id) const {
        const auto found = byId.find(id);
        return found != byId.end() && found->second.first;
    }
    std::string Describe() const {
        std::string all;
        for (const auto& [id, control] : byId) {
            all += id + (control.first ? " " : " (hidden) ") + control.second + "\n";
        }
        return all;
    }
};

// A station of two ports in namespaces, its units, and the station window on a Wine desk in
// the tool host.
class StationDesk {
public:
    StationDesk(const TempDir& folder) {
        LanLayout layout{1};
        layout.ports = ToolPorts::PortPerLan;
        lan_ = std::make_unique<NamespaceLan>(kPrefix, layout);
        if (!lan_->Ok()) return;
        // The unit behind eth1 at an address of its own, which the table leads to through eth1.
        second_ = lan_->AddDevice(2, NamespaceLan::DeviceAddress(2));
        if (second_ == 0 ||
            !lan_->InToolHost("ip route add " + NamespaceLan::DeviceAddress(2) + "/32 dev eth1")) {
            return;
        }
        for (int device = 1; device <= lan_->Devices(); ++device) {
            devices_.push_back(std::make_unique<SimulatedDevice>(
                ZUBREL32_DEVICESIM, folder.File(""), "dev" + std::to_string(device)));
        }
        desk_ = std::make_unique<WineDesk>(lan_->ToolNamespace(), Prefix(), Probe(), folder);
    }
    ~StationDesk() {
        desk_.reset();
        devices_.clear();
        lan_.reset();
    }

    std::string Problem() const {
        if (!lan_->Ok()) return lan_->Error();
        if (second_ == 0 || !desk_) return "the unit behind eth1 could not be set up";
        if (!desk_->Started()) return "the wineserver did not start in the tool host";
        return {};
    }
    std::string Logs() const { return desk_ ? desk_->Logs() : std::string(); }

    NamespaceLan& Lan() { return *lan_; }
    // 1: behind eth0; 2: behind eth1.
    SimulatedDevice& Unit(int unit) { return *devices_.at(unit == 1 ? 0 : second_ - 1); }
    int DeviceNumber(int unit) const { return unit == 1 ? 1 : second_; }
    void StartUnit(int unit, const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(Unit(unit).Start(lan_->DeviceNamespace(DeviceNumber(unit)), options)) << unit;
    }

    // zubrel32-station.exe in the tool host, after checking where the prefix's server runs.
    bool StartStation(const std::vector<std::string>& arguments) {
        std::vector<std::string> program = {Setting("ZUBREL32_WINDOWS_STATION")};
        program.insert(program.end(), arguments.begin(), arguments.end());
        return desk_->StartProgram(program, "station.log");
    }

    Controls Read() const {
        Controls controls;
        std::string out;
        controls.up = desk_->AskProbe({"dump"}, &out) == 0;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::istringstream fields(line);
            std::string id;
            int shown = 0;
            fields >> id >> shown;
            std::string text;
            std::getline(fields, text);
            if (!text.empty() && text.front() == ' ') text.erase(0, 1);
            controls.byId[id] = {shown != 0, text};
        }
        return controls;
    }
    // Reads until `done` holds of what the window shows, or `limit` passes; the last reading.
    Controls Await(const std::function<bool(const Controls&)>& done,
                   std::chrono::seconds limit = 60s) const {
        Controls controls;
        for (const auto end = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(200ms)) {
            controls = Read();
            if (done(controls)) break;
        }
        return controls;
    }

    // A left click in the middle of a control, through the X server.
    void Click(const std::string& control) { desk_->Click(control); }
    bool Close() { return desk_->AskProbe({"close"}) == 0; }
    // The prefix's %APPDATA% as this machine names it.
    std::string AppData() const {
        std::string out;
        Subprocess::Run(desk_->Wine({"cmd", "/c", "echo", "%APPDATA%"}), &out);
        while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
        std::string unix = out.size() > 2 && out[1] == ':' ? out.substr(2) : out;
        std::replace(unix.begin(), unix.end(), '\\', '/');
        return Prefix() + "/drive_c" + unix;
    }

private:
    std::unique_ptr<NamespaceLan> lan_;
    int second_ = 0;
    std::vector<std::unique_ptr<SimulatedDevice>> devices_;
    std::unique_ptr<WineDesk> desk_;
};

class WindowsStationWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Setting("ZUBREL32_WINDOWS_STATION").empty()) {
            GTEST_SKIP() << "Windows end-to-end tests skipped: ZUBREL32_WINDOWS_STATION does not "
                            "name zubrel32-station.exe (scripts/build-windows.sh builds it)";
        }
        ZUBREL32_SKIP_OR_FAIL_UNDER_CI(
            "Windows end-to-end tests",
            WineDesk::WhyUnavailable(Setting("ZUBREL32_WINDOWS_STATION"), Probe()));
        ::unsetenv("ZUBREL32_PASSWORD");  // the units expect the factory password
        NamespaceLan::RemoveLeftovers(kPrefix);
    }

    TempDir folder_;
};

int SucceededIn(const std::string& record, const std::string& address) {
    std::ifstream lines(record);
    int succeeded = 0;
    for (std::string line; std::getline(lines, line);) {
        succeeded += line.find("\"event\":\"unit\"") != std::string::npos &&
                     line.find("\"outcome\":\"succeeded\"") != std::string::npos &&
                     line.find("\"address\":\"" + address + "\"") != std::string::npos;
    }
    return succeeded;
}

TEST_F(WindowsStationWindowTest, flashesAUnitBehindEachPortRetriesAMendedOneAndFinishesOnClose) {
    StationDesk desk(folder_);
    ASSERT_EQ(desk.Problem(), "");
    const std::vector<std::uint8_t> image = MakeImage(2064, 8);
    const std::string path = folder_.Write("line.BIN", image);
    const std::string record = folder_.File("station.jsonl");
    // The unit behind eth1 refuses its second block, as the wrong product.
    desk.StartUnit(1);
    desk.StartUnit(2, {"--answer-at", "1:+"});
    ASSERT_TRUE(desk.StartStation({WindowsPath(path), "--interface", "eth0", "--interface", "eth1",
                                   "--record", WindowsPath(record), "--start"}));

    // The tiles and the tally are drawn from one snapshot, but each control shows its own
    // text as it is redrawn: the test waits for all of them.
    Controls shown = desk.Await([](const Controls& c) {
        return c.Text(Tile(0, IDC_TILE_STATE)) == "PASSED" &&
               c.Text(Tile(1, IDC_TILE_STATE)) == "FAILED" &&
               c.Text(IDC_TALLY_PASSED) == "Passed 1";
    });
    ASSERT_EQ(shown.Text(Tile(0, IDC_TILE_STATE)), "PASSED") << shown.Describe() << desk.Logs();
    ASSERT_EQ(shown.Text(Tile(1, IDC_TILE_STATE)), "FAILED") << shown.Describe();
    EXPECT_EQ(shown.Text("title"), "Zubrel32 Station - line.BIN");
    EXPECT_EQ(shown.Text(Tile(0, IDC_TILE_PORT)), "eth0");
    EXPECT_EQ(shown.Text(Tile(0, IDC_TILE_DETAIL)), "remove the unit");
    EXPECT_FALSE(shown.Text(Tile(0, IDC_TILE_MAC)).empty());
    EXPECT_EQ(shown.Text(Tile(1, IDC_TILE_PORT)), "eth1");
    EXPECT_EQ(shown.Text(Tile(1, IDC_TILE_DETAIL)), "Incorrect ROM for this product!!");
    EXPECT_TRUE(shown.Shown(Tile(1, IDC_TILE_RETRY)));
    EXPECT_FALSE(shown.Shown(Tile(0, IDC_TILE_RETRY)));
    EXPECT_EQ(shown.Text(IDC_TALLY_PASSED), "Passed 1");
    EXPECT_EQ(shown.Text(IDC_TALLY_FAILED), "Failed 1");
    EXPECT_EQ(shown.Text(IDC_RECORD), "Record: " + WindowsPath(record));
    EXPECT_EQ(desk.Unit(1).Payload(), ExpectedPayload(image));

    // Mended, the unit is flashed once Retry is clicked: a unit that failed is not flashed again
    // by itself while it stays.
    desk.Unit(2).Stop();
    desk.Unit(2).Forget();
    desk.StartUnit(2);
    std::this_thread::sleep_for(5s);  // two probe cycles
    EXPECT_EQ(desk.Read().Text(Tile(1, IDC_TILE_STATE)), "FAILED");
    EXPECT_FALSE(desk.Unit(2).HasPayload());
    desk.Click(Tile(1, IDC_TILE_RETRY));
    shown = desk.Await([](const Controls& c) { return c.Text(IDC_TALLY_PASSED) == "Passed 2"; });
    EXPECT_EQ(shown.Text(Tile(1, IDC_TILE_STATE)), "PASSED") << shown.Describe();
    EXPECT_EQ(shown.Text(IDC_TALLY_FAILED), "Failed 0");
    EXPECT_FALSE(shown.Shown(Tile(1, IDC_TILE_RETRY)));
    EXPECT_EQ(desk.Unit(2).Payload(), ExpectedPayload(image));

    // A new unit behind eth0, slow to answer; closing the window while it flashes lets its
    // session finish, then the window goes.
    desk.Unit(1).Stop();
    desk.Unit(1).Forget();
    ASSERT_TRUE(desk.Lan().SetDeviceMac(1, "02:00:5e:10:00:31"));
    desk.StartUnit(1, {"--delay-ms", "400"});
    shown = desk.Await([](const Controls& c) {
        return c.Text(Tile(0, IDC_TILE_DETAIL)).rfind("block 0x", 0) == 0;
    });
    ASSERT_EQ(shown.Text(Tile(0, IDC_TILE_STATE)), "FLASHING") << shown.Describe();
    ASSERT_TRUE(desk.Close());
    shown = desk.Read();
    EXPECT_TRUE(shown.up) << "the window closed while a unit was flashing";
    EXPECT_EQ(shown.Text(IDC_STOPPING), "Stopping: no new unit starts; running units finish");
    shown = desk.Await([](const Controls& c) { return !c.up; });
    EXPECT_FALSE(shown.up) << "the window stayed after its last unit finished";
    EXPECT_EQ(desk.Unit(1).Payload(), ExpectedPayload(image));
    EXPECT_EQ(SucceededIn(record, NamespaceLan::DeviceAddress(1)), 2);
    EXPECT_EQ(SucceededIn(record, NamespaceLan::DeviceAddress(2)), 1);

    // The image is remembered for the next start, under %APPDATA%\Zubrel32, in lines as Windows
    // ends them; the ports named with --start --interface are the shortcut's, and do not replace
    // the ports the operator ticked in the window (none here).
    const std::string remembered = zubrel::e2e::ReadText(desk.AppData() + "/Zubrel32/station");
    EXPECT_EQ(remembered, "image=" + WindowsPath(path) + "\r\n");
}

}  // namespace
