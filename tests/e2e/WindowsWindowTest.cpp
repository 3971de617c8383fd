// zubrel32.exe, the window on Windows, under Wine and a virtual X display inside the tool host of
// a namespace LAN, used as an operator uses it: clicks and keys through the X server (xdotool),
// an image picked in the system's file chooser, the address typed into the address dialog. The
// devices are simulated; the status line is read back by a small Windows program in the same
// Wine session (zubrel32-window-probe.exe).
//
// Needs root, xdotool, Xvfb and the Windows build: ZUBREL32_WINDOWS_WINDOW names zubrel32.exe
// (scripts/test.sh sets it after scripts/build-windows.sh); the probe and the Wine prefix are
// found beside it in the build tree. Skips with one line otherwise; under CI, not being root is a
// failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NamespaceLan.h"
#include "SimulatedDevice.h"
#include "WineDesk.h"
#include "WineInNamespace.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using zubrel::e2e::LanLayout;
using zubrel::e2e::NamespaceLan;
using zubrel::e2e::Setting;
using zubrel::e2e::SimulatedDevice;
using zubrel::e2e::WindowsPath;
using zubrel::e2e::WineDesk;
using zubrel::testing::ExpectedPayload;
using zubrel::testing::MakeImage;
using zubrel::testing::TempDir;
namespace fs = std::filesystem;

constexpr char kPrefix[] = "zubrel-winui";
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDC_LOAD_BIN = 3;
constexpr int IDC_STATUS = 1000;
constexpr int IDC_IPADDRESS = 1003;
constexpr int IDC_ADDRESS_LINE = 1004;

// build-win/Zubrel32Windows/zubrel32.exe -> build-win
fs::path BuildTree() {
    return fs::path(Setting("ZUBREL32_WINDOWS_WINDOW")).parent_path().parent_path();
}
std::string Probe() { return BuildTree() / "tests/windows/zubrel32-window-probe.exe"; }
// The prefix the window's in-process tests use: its windows are left to no window manager.
std::string Prefix() {
    return Setting("ZUBREL32_WINEPREFIX_DISPLAY", BuildTree() / "wineprefix-display");
}

// One LAN, its devices, and the window program on a Wine desk in the tool host.
class OperatorDesk {
public:
    OperatorDesk(const LanLayout& layout, const TempDir& folder) {
        lan_ = std::make_unique<NamespaceLan>(kPrefix, layout);
        if (!lan_->Ok()) return;
        for (int device = 1; device <= layout.devices; ++device) {
            devices_.push_back(std::make_unique<SimulatedDevice>(
                ZUBREL32_DEVICESIM, folder.File(""), "dev" + std::to_string(device)));
        }
        desk_ = std::make_unique<WineDesk>(lan_->ToolNamespace(), Prefix(), Probe(), folder);
    }
    ~OperatorDesk() {
        desk_.reset();
        devices_.clear();
        lan_.reset();
    }

    std::string Problem() const {
        if (!lan_->Ok()) return lan_->Error();
        if (!desk_->Started()) return "the wineserver did not start in the tool host";
        return {};
    }
    std::string Logs() const { return desk_ ? desk_->Logs() : std::string(); }

    SimulatedDevice& Device(int device) { return *devices_.at(device - 1); }
    void StartDevice(int device, const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(Device(device).Start(lan_->DeviceNamespace(device), options)) << device;
    }

    // Starts zubrel32.exe in the tool host, after checking where the prefix's server runs.
    bool StartWindow() {
        return desk_->StartProgram({Setting("ZUBREL32_WINDOWS_WINDOW")}, "window.log");
    }

    // The text of a control of the main window; empty with no window.
    std::string Text(int control) const {
        std::string text;
        return desk_->AskProbe({"text", std::to_string(control)}, &text) == 0 ? text
                                                                              : std::string();
    }
    bool WindowUp() const { return desk_->AskProbe({"text", "1000"}) == 0; }
    // Waits until a control shows `expected`; returns what it showed last.
    std::string Await(int control, const std::string& expected, std::chrono::seconds limit = 30s) {
        std::string text;
        for (const auto end = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(200ms)) {
            text = Text(control);
            if (text == expected) break;
        }
        return text;
    }

    // A left click in the middle of a control of the main window.
    void Click(int control) { desk_->Click(std::to_string(control)); }
    // Waits for a top-level window with this exact caption and gives it the keyboard.
    bool FocusWindow(const std::string& caption) {
        for (int tries = 0; tries < 150; ++tries) {
            std::string ids;
            if (desk_->X({"search", "--onlyvisible", "--name", "^" + caption + "$"}, &ids) == 0 &&
                !ids.empty()) {
                const std::string id = ids.substr(0, ids.find('\n'));
                return desk_->X({"windowfocus", "--sync", id}) == 0;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    void Type(const std::string& text) { EXPECT_EQ(desk_->X({"type", "--delay", "20", text}), 0); }
    void Key(const std::string& key) { EXPECT_EQ(desk_->X({"key", "--delay", "50", key}), 0); }

private:
    std::unique_ptr<NamespaceLan> lan_;
    std::vector<std::unique_ptr<SimulatedDevice>> devices_;
    std::unique_ptr<WineDesk> desk_;
};

class WindowsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Setting("ZUBREL32_WINDOWS_WINDOW").empty()) {
            GTEST_SKIP() << "Windows end-to-end tests skipped: ZUBREL32_WINDOWS_WINDOW does not "
                            "name zubrel32.exe (scripts/build-windows.sh builds it)";
        }
        ZUBREL32_SKIP_OR_FAIL_UNDER_CI(
            "Windows end-to-end tests",
            WineDesk::WhyUnavailable(Setting("ZUBREL32_WINDOWS_WINDOW"), Probe()));
        ::unsetenv("ZUBREL32_PASSWORD");  // the devices expect the factory password
        NamespaceLan::RemoveLeftovers(kPrefix);
    }

    TempDir folder_;
};

TEST_F(WindowsWindowTest, anOperatorLoadsSetsTheAddressProgramsMeetsEveryRefusalAndQuits) {
    // Device 3 leaves the factory at device 1's address.
    OperatorDesk desk(LanLayout{3, zubrel::e2e::ToolRoute::ThroughDeviceLan, 0, 1}, folder_);
    ASSERT_EQ(desk.Problem(), "");
    ASSERT_TRUE(desk.StartWindow());
    ASSERT_EQ(desk.Await(IDC_ADDRESS_LINE, "Now IP address = 192.168.1.111"),
              "Now IP address = 192.168.1.111")
        << desk.Logs();

    // Load BIN, and two files picked at once in the system's chooser, which answers with their
    // folder and their names: the folder is typed to go there, then both names. The last one,
    // an image without the signature, is loaded by the path made of the folder and its name.
    const std::vector<std::uint8_t> image = MakeImage(16 + 3 * 256 + 5);
    folder_.Write("earlier.BIN", image);
    folder_.Write("later.BIN", MakeImage(300, 1, false));
    desk.Click(IDC_LOAD_BIN);
    ASSERT_TRUE(desk.FocusWindow("Open")) << "no file chooser";
    desk.Type(WindowsPath(folder_.File("")));
    desk.Key("Return");
    desk.Type("\"earlier.BIN\" \"later.BIN\"");
    desk.Key("Return");
    EXPECT_EQ(desk.Await(IDC_STATUS, "File Format Error!!"), "File Format Error!!");

    // One image, picked by its whole path.
    const std::string path = WindowsPath(folder_.Write("firmware.BIN", image));
    desk.Click(IDC_LOAD_BIN);
    ASSERT_TRUE(desk.FocusWindow("Open")) << "no file chooser";
    desk.Type(path);
    desk.Key("Return");
    EXPECT_EQ(desk.Await(IDC_STATUS, "SNMP Version : 2008-02-20"), "SNMP Version : 2008-02-20");

    // IP Address: the focus starts on OK; Tab, Tab reaches the edit and selects its text.
    const std::string target = NamespaceLan::DeviceAddress(2);
    desk.Click(IDC_IPADDRESS);
    ASSERT_TRUE(desk.FocusWindow("IP Address")) << "no address dialog";
    desk.Key("Tab");
    desk.Key("Tab");
    desk.Type(target);
    desk.Key("Return");
    EXPECT_EQ(desk.Await(IDC_ADDRESS_LINE, "Now IP address = " + target),
              "Now IP address = " + target);

    // No device on the LAN.
    desk.Click(IDOK);
    EXPECT_EQ(desk.Await(IDC_STATUS, "No device detected!!"), "No device detected!!");

    // One device: the image arrives byte for byte.
    desk.StartDevice(2);
    desk.Click(IDOK);
    EXPECT_EQ(desk.Await(IDC_STATUS, "Succeed !!"), "Succeed !!");
    EXPECT_EQ(desk.Device(2).Payload(), ExpectedPayload(image));

    // The same device rejects the second block as the wrong product.
    desk.Device(2).Stop();
    desk.Device(2).Forget();
    desk.StartDevice(2, {"--answer-at", "2:+"});
    desk.Click(IDOK);
    EXPECT_EQ(desk.Await(IDC_STATUS, "Incorrect ROM for this product!!"),
              "Incorrect ROM for this product!!");
    desk.Device(2).Stop();

    // Two units at one address: refused, and neither is contacted.
    desk.StartDevice(1);
    desk.StartDevice(3);
    desk.Click(IDOK);
    const std::string multiple = "Multiple devices detected, please specify target IP address!!";
    EXPECT_EQ(desk.Await(IDC_STATUS, multiple), multiple);
    EXPECT_FALSE(desk.Device(1).HasPayload());
    EXPECT_FALSE(desk.Device(3).HasPayload());

    // Quit ends the program: the window goes.
    desk.Click(IDCANCEL);
    bool gone = false;
    for (int tries = 0; tries < 50 && !gone; ++tries) {
        gone = !desk.WindowUp();
        if (!gone) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(gone) << "the window is still up after Quit";
}

}  // namespace
