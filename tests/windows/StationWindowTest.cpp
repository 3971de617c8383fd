// The station window on Windows, made in this process over a scripted station and read back by
// control, as the operator and a screen reader see it: the choosing, a tile per port with
// DescribePort's words and ColoursOf's colours, the tally, Retry, Stop, closing while units
// flash, and from 1 to 32 ports every part of every tile inside the window with its text whole.
// Runs under Wine on a virtual display.
#include <windows.h>
// clang-format off
#include <commctrl.h>
// clang-format on
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "CStationWnd.h"
#include "FileChooser.h"
#include "StationCommandLine.h"
#include "StationControlNumbers.h"
#include "platform/windows/Utf8.h"
#include "station/UnitRecord.h"
#include "stationwindow/ScriptedStation.h"
#include "stationwindow/StationArguments.h"
#include "stationwindow/StationChoices.h"
#include "support/TempDir.h"

namespace {

namespace sw = zubrel::stationwindow;
using zubrel::station::PortPhase;
using zubrel::station::PortSnapshot;
using zubrel::testing::ScriptedHost;

class ScriptedChooser final : public FileChooser {
public:
    std::deque<std::vector<std::string>> answers;
    std::vector<std::string> ChooseImageFiles(HWND) override {
        if (answers.empty()) return {};
        std::vector<std::string> paths = answers.front();
        answers.pop_front();
        return paths;
    }
};

std::string Text(HWND control) {
    std::vector<wchar_t> text(static_cast<std::size_t>(::GetWindowTextLengthW(control)) + 1);
    ::GetWindowTextW(control, text.data(), static_cast<int>(text.size()));
    return zubrel::Utf8(text.data());
}

void Pump(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    do {
        MSG message{};
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
}

// A rectangle in the coordinates of `within`'s client area.
RECT Placed(HWND control, HWND within) {
    RECT rect{};
    ::GetWindowRect(control, &rect);
    ::MapWindowPoints(nullptr, within, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

bool Inside(const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

std::string Show(const RECT& rect) {
    return "(" + std::to_string(rect.left) + "," + std::to_string(rect.top) + ")-(" +
           std::to_string(rect.right) + "," + std::to_string(rect.bottom) + ")";
}

// The room `text` takes in `control`'s font, wrapped at the control's width as a static does.
SIZE TextRoom(HWND control, const std::string& text) {
    RECT rect{};
    ::GetClientRect(control, &rect);
    HDC context = ::GetDC(control);
    auto font = reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0));
    HGDIOBJ before = ::SelectObject(context, font);
    const std::wstring wide = zubrel::Utf16(text);
    ::DrawTextW(context, wide.c_str(), -1, &rect,
                DT_CALCRECT | DT_WORDBREAK | DT_CENTER | DT_NOPREFIX | DT_EDITCONTROL);
    ::SelectObject(context, before);
    ::ReleaseDC(control, context);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

class StationWindowTest : public ::testing::Test {
protected:
    StationWindowTest() : console(host, ""), window(console, chooser) {
        host.AddImage("C:\\line3.BIN", "line3.BIN");
        EXPECT_TRUE(window.Create());
    }

    // Starts on the host's ports named, with the image; the window shown.
    void StartOn(std::vector<std::string> ports) {
        sw::StationArguments arguments;
        arguments.image = "C:\\line3.BIN";
        arguments.interfaces = std::move(ports);
        arguments.start = true;
        window.Begin(console.Begin(arguments));
        Pump(std::chrono::milliseconds(50));
    }
    PortSnapshot& Port(int index) { return host.run->snapshot.ports.at(index); }
    // One redraw of the window's timer.
    void Redraw() {
        ::SendMessageW(window.Window(), WM_TIMER, CStationWnd::kRedrawTimer, 0);
        Pump(std::chrono::milliseconds(20));
    }

    HWND Item(int id) const { return ::GetDlgItem(window.Window(), id); }
    HWND Tile(int index) const { return ::GetDlgItem(Item(IDC_TILE_ROOM), IDC_FIRST_TILE + index); }
    // Scrolls the tiles as the scroll bar's thumb does, `top` pixels of them above the room.
    void ScrollTilesTo(int top) {
        ::SendMessageW(Item(IDC_TILE_ROOM), WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, top), 0);
        Pump(std::chrono::milliseconds(5));
    }
    HWND Part(int index, int part) const { return ::GetDlgItem(Tile(index), part); }
    bool Shown(HWND control) const { return ::IsWindowVisible(control) != FALSE; }

    // The background and text colours a tile gives its texts, as 0xRRGGBB.
    std::pair<std::uint32_t, std::uint32_t> ColoursOfTile(int index) const {
        HDC context = ::CreateCompatibleDC(nullptr);
        auto brush = reinterpret_cast<HBRUSH>(
            ::SendMessageW(Tile(index), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(context),
                           reinterpret_cast<LPARAM>(Part(index, IDC_TILE_STATE))));
        LOGBRUSH drawn{};
        ::GetObjectW(brush, sizeof drawn, &drawn);
        const COLORREF text = ::GetTextColor(context);
        ::DeleteDC(context);
        const auto rgb = [](COLORREF c) {
            return static_cast<std::uint32_t>(GetRValue(c)) << 16 |
                   static_cast<std::uint32_t>(GetGValue(c)) << 8 | GetBValue(c);
        };
        return {rgb(drawn.lbColor), rgb(text)};
    }

    ScriptedHost host;
    ScriptedChooser chooser;
    sw::StationConsole console;
    CStationWnd window;
};

TEST_F(StationWindowTest, theChoosingListsTheHostsPortsTicksTheNamedOnesAndSaysWhatKeepsStart) {
    host.ports = {"Ethernet", "Ethernet 2", "Wi-Fi"};
    sw::StationArguments arguments;
    arguments.interfaces = {"Ethernet 2"};
    window.Begin(console.Begin(arguments));
    HWND list = Item(IDC_PORTS);
    ASSERT_EQ(ListView_GetItemCount(list), 3);
    wchar_t name[64] = {};
    ListView_GetItemText(list, 1, 0, name, 64);
    EXPECT_EQ(zubrel::Utf8(name), "Ethernet 2");
    EXPECT_FALSE(ListView_GetCheckState(list, 0));
    EXPECT_TRUE(ListView_GetCheckState(list, 1));
    EXPECT_EQ(Text(Item(IDC_IMAGE_NAME)), "No image chosen");
    EXPECT_EQ(Text(Item(IDC_PROBLEM)), "Choose the image to flash");
    EXPECT_FALSE(::IsWindowEnabled(Item(IDC_START)));

    chooser.answers.push_back({"C:\\other.BIN", "C:\\line3.BIN"});  // the last one picked
    ::SendMessageW(Item(IDC_CHOOSE_IMAGE), BM_CLICK, 0, 0);
    EXPECT_EQ(Text(Item(IDC_IMAGE_NAME)), "line3.BIN");
    EXPECT_EQ(Text(Item(IDC_IMAGE_SHA256)), "SHA-256 " + std::string(64, 'a'));
    EXPECT_EQ(Text(Item(IDC_IMAGE_VERSION)), "SNMP Version : 2008-02-20");
    EXPECT_TRUE(::IsWindowEnabled(Item(IDC_START)));

    // Unticking the last port keeps Start from going, and says why.
    ListView_SetCheckState(list, 1, FALSE);
    EXPECT_EQ(console.TickedPorts(), std::vector<std::string>{});
    EXPECT_EQ(Text(Item(IDC_PROBLEM)), "Tick the ports to watch, one unit behind each");
    EXPECT_FALSE(::IsWindowEnabled(Item(IDC_START)));
    ListView_SetCheckState(list, 2, TRUE);
    ListView_SetCheckState(list, 0, TRUE);
    ::SendMessageW(Item(IDC_START), BM_CLICK, 0, 0);
    // The tiles follow the host's order of its ports, not the order of the ticks.
    EXPECT_EQ(host.run->choice.ports, (std::vector<std::string>{"Ethernet", "Wi-Fi"}));
    EXPECT_TRUE(Shown(Tile(0)));
    EXPECT_EQ(Text(Part(0, IDC_TILE_PORT)), "Ethernet");
    EXPECT_EQ(Text(Part(1, IDC_TILE_PORT)), "Wi-Fi");
    EXPECT_FALSE(Shown(Item(IDC_START)));
}

TEST_F(StationWindowTest, aStartTheHostRefusesStaysOnTheChoosingWithTheReason) {
    host.refusal = "the record C:\\r.jsonl is written by zubrel32-flash station (process 42)";
    StartOn({"eth0"});
    EXPECT_EQ(Text(Item(IDC_PROBLEM)), host.refusal);
    EXPECT_TRUE(Shown(Item(IDC_START)));
    EXPECT_EQ(Tile(0), nullptr);
}

TEST_F(StationWindowTest, eachTileShowsItsPortsWordsAndColoursAndTheTallyCounts) {
    StartOn({"eth0", "eth1", "eth2", "eth3"});
    Port(0).phase = PortPhase::Passed;
    Port(0).mac = "02:00:5e:00:00:01";
    Port(0).text = "remove the unit";
    Port(0).lastUnitSeconds = 41.25;
    Port(1).phase = PortPhase::Flashing;
    Port(1).mac = "02:00:5e:00:00:02";
    Port(1).acceptedBytes = 1024;
    Port(1).payloadBytes = 4096;
    Port(1).blockAddress = 0x400;
    Port(2).phase = PortPhase::Failed;
    Port(2).mac = "02:00:5e:00:00:03";
    Port(2).text = "Incorrect ROM for this product!!";
    Port(3).phase = PortPhase::Refused;
    Port(3).text = "2 units answer through this port: one unit per port";
    host.run->snapshot.passed = 12;
    host.run->snapshot.failed = 1;
    host.run->snapshot.unitsPerHour = 38;
    host.run->snapshot.secondsRunning = 19 * 60 + 12;
    Redraw();

    for (int index = 0; index < 4; ++index) {
        SCOPED_TRACE(index);
        const sw::TileView view = sw::DescribePort(Port(index));
        EXPECT_EQ(Text(Part(index, IDC_TILE_PORT)), view.port);
        EXPECT_EQ(Text(Part(index, IDC_TILE_STATE)), view.state);
        EXPECT_EQ(Text(Part(index, IDC_TILE_DETAIL)), view.detail);
        EXPECT_EQ(Text(Part(index, IDC_TILE_MAC)), view.mac);
        EXPECT_EQ(Text(Part(index, IDC_TILE_LAST)), view.lastUnit);
        EXPECT_EQ(Shown(Part(index, IDC_TILE_BAR)), view.percent >= 0);
        EXPECT_EQ(Shown(Part(index, IDC_TILE_RETRY)), view.canRetry);
        const sw::TileColours colours = sw::ColoursOf(view.role);
        EXPECT_EQ(ColoursOfTile(index), std::make_pair(colours.background, colours.text));
    }
    EXPECT_EQ(Text(Part(1, IDC_TILE_DETAIL)), "block 0x400");
    EXPECT_EQ(::SendMessageW(Part(1, IDC_TILE_BAR), PBM_GETPOS, 0, 0), 25);
    EXPECT_EQ(Text(Item(IDC_TALLY_PASSED)), "Passed 12");
    EXPECT_EQ(Text(Item(IDC_TALLY_FAILED)), "Failed 1");
    EXPECT_EQ(Text(Item(IDC_TALLY_PER_HOUR)), "38.0 units/hour");
    EXPECT_EQ(Text(Item(IDC_TALLY_RUNNING)), "Running 0:19:12");
    EXPECT_EQ(Text(Item(IDC_RECORD)), "Record: /var/tmp/station.jsonl");
    EXPECT_EQ(Text(window.Window()), "Zubrel32 Station - line3.BIN");

    // The unit leaves: the tile waits again, grey, and forgets its address.
    Port(0).phase = PortPhase::Waiting;
    Redraw();
    EXPECT_EQ(Text(Part(0, IDC_TILE_STATE)), "WAITING");
    EXPECT_EQ(Text(Part(0, IDC_TILE_MAC)), "");
    EXPECT_EQ(ColoursOfTile(0).first, sw::ColoursOf(sw::ColourRole::Waiting).background);
}

TEST_F(StationWindowTest, retryOnAFailedTileAsksTheStationToFlashThatPortsUnitAgain) {
    StartOn({"eth0", "eth1", "eth2"});
    Port(2).phase = PortPhase::Failed;
    Port(2).text = "Login error!!";
    Redraw();
    ::SendMessageW(Part(2, IDC_TILE_RETRY), BM_CLICK, 0, 0);
    EXPECT_EQ(host.run->retried, std::vector<std::string>{"eth2"});
}

TEST_F(StationWindowTest, stopStartsNoNewUnitAndGoesBackToTheChoosingOnceTheLastHasEnded) {
    StartOn({"eth0", "eth1"});
    ::SendMessageW(Item(IDC_STOP), BM_CLICK, 0, 0);
    Redraw();
    EXPECT_TRUE(host.run->stopped);
    EXPECT_EQ(Text(Item(IDC_STOPPING)), "Stopping: no new unit starts; running units finish");
    EXPECT_FALSE(::IsWindowEnabled(Item(IDC_STOP)));
    EXPECT_TRUE(Shown(Tile(0)));

    host.run->ended = true;
    host.run->snapshot.passed = 3;
    Redraw();
    EXPECT_FALSE(host.run->alive);
    EXPECT_TRUE(Shown(Item(IDC_START)));
    EXPECT_EQ(Text(Item(IDC_PROBLEM)),
              "Stopped after 3 passed and 0 failed; the record is /var/tmp/station.jsonl");
    EXPECT_EQ(Text(window.Window()), "Zubrel32 Station");
}

TEST_F(StationWindowTest, closingWhileUnitsFlashLetsThemFinishThenTheWindowGoes) {
    StartOn({"eth0"});
    Port(0).phase = PortPhase::Flashing;
    ::SendMessageW(window.Window(), WM_SYSCOMMAND, SC_CLOSE, 0);  // the close box
    Redraw();
    ASSERT_TRUE(::IsWindow(window.Window()));
    EXPECT_TRUE(host.run->stopped);
    EXPECT_EQ(Text(Item(IDC_STOPPING)), "Stopping: no new unit starts; running units finish");

    // Logging off meanwhile is held back too.
    EXPECT_EQ(::SendMessageW(window.Window(), WM_QUERYENDSESSION, 0, 0), FALSE);
    host.run->ended = true;
    Redraw();
    EXPECT_EQ(window.Window(), nullptr);
    EXPECT_FALSE(host.run->alive);
}

TEST_F(StationWindowTest, quitWithNoStationClosesAtOnce) {
    window.Begin(console.Begin({}));
    ::SendMessageW(Item(IDC_QUIT), BM_CLICK, 0, 0);
    EXPECT_EQ(window.Window(), nullptr);
}

// Where the window's station keeps what it remembers and what it records when the command line
// names neither: the Windows folders of a user's settings and of a program's state.
TEST(StationWindowFolders, theChoicesGoUnderAppDataAndTheRecordOfTheDayUnderLocalAppData) {
    const auto folder = [](const wchar_t* variable) {
        wchar_t value[MAX_PATH] = {};
        ::GetEnvironmentVariableW(variable, value, MAX_PATH);
        return zubrel::Utf8(value) + "\\Zubrel32\\";
    };
    EXPECT_EQ(sw::DefaultChoicesPath(), folder(L"APPDATA") + "station");
    const std::string record = zubrel::station::DefaultRecordPath();
    EXPECT_EQ(record.rfind(folder(L"LOCALAPPDATA") + "station-", 0), 0u) << record;
    EXPECT_EQ(record.substr(record.size() - 6), ".jsonl") << record;
}

// The longest texts a tile shows, each in the part that shows it.
void ShowLongestTexts(ScriptedHost& host) {
    for (std::size_t at = 0; at < host.run->snapshot.ports.size(); ++at) {
        PortSnapshot& port = host.run->snapshot.ports[at];
        port.mac = "02:00:5e:00:00:07";
        port.lastUnitSeconds = 1234.5;
        port.phase = at % 2 == 0 ? PortPhase::Refused : PortPhase::Failed;
        port.text = at % 2 == 0 ? "this port shares a network with another station port: one "
                                  "unit seen through both"
                                : "Incorrect ROM for this product!!";
    }
}

TEST_F(StationWindowTest, fromOneToThirtyTwoPortsEveryTileAndItsTextsFitTheWindow) {
    const RECT area = [] {
        RECT work{};
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        return work;
    }();
    for (int count : {1, 2, 3, 4, 6, 8, 12, 16, 24, 32}) {
        SCOPED_TRACE(std::to_string(count) + " ports");
        host.ports.clear();
        for (int port = 0; port < count; ++port)
            host.ports.push_back("Ethernet " + std::to_string(port + 10));
        StartOn(host.ports);
        ShowLongestTexts(host);
        Redraw();
        RECT frame{};
        ::GetWindowRect(window.Window(), &frame);
        EXPECT_TRUE(Inside(frame, area)) << Show(frame) << " outside the work area " << Show(area);
        RECT client{};
        ::GetClientRect(window.Window(), &client);
        const RECT footer = Placed(Item(IDC_FLASHING), window.Window());
        const RECT tally = Placed(Item(IDC_STOPPING), window.Window());
        const RECT room = Placed(Item(IDC_TILE_ROOM), window.Window());
        EXPECT_TRUE(Inside(room, client)) << Show(room);
        EXPECT_GE(room.top, tally.bottom);
        EXPECT_LE(room.bottom, footer.top);
        RECT view{};
        ::GetClientRect(Item(IDC_TILE_ROOM), &view);
        EXPECT_GT(window.Grid().scale, 0.3);
        // Tiles smaller than designed only when the window fills the work area already.
        if (window.Grid().scale < 1) {
            EXPECT_TRUE(::EqualRect(&frame, &area)) << Show(frame) << " in " << Show(area);
        }
        for (int index = 0; index < count; ++index) {
            SCOPED_TRACE(index);
            // Each tile in its turn scrolled into the room, where they do not all fit.
            ScrollTilesTo(window.Grid().Top(index));
            const RECT tile = Placed(Tile(index), Item(IDC_TILE_ROOM));
            ASSERT_TRUE(Inside(tile, view)) << Show(tile) << " in " << Show(view);
            if (index > 0) {
                const RECT before = Placed(Tile(index - 1), Item(IDC_TILE_ROOM));
                RECT overlap{};
                EXPECT_FALSE(::IntersectRect(&overlap, &tile, &before));
            }
            RECT inner{};
            ::GetClientRect(Tile(index), &inner);
            for (int part : {IDC_TILE_PORT, IDC_TILE_STATE, IDC_TILE_BAR, IDC_TILE_DETAIL,
                             IDC_TILE_MAC, IDC_TILE_LAST, IDC_TILE_RETRY}) {
                SCOPED_TRACE(part);
                const RECT placed = Placed(Part(index, part), Tile(index));
                EXPECT_TRUE(Inside(placed, inner)) << Show(placed) << " in " << Show(inner);
            }
            // Each text whole: as wide and as tall as its part at most. The state's and the
            // port's are measured at their longest.
            const std::pair<int, std::string> texts[] = {
                {IDC_TILE_PORT, "Ethernet 10"},
                {IDC_TILE_STATE, "FLASHING"},
                {IDC_TILE_DETAIL, Text(Part(index, IDC_TILE_DETAIL))},
                {IDC_TILE_MAC, Text(Part(index, IDC_TILE_MAC))},
                {IDC_TILE_LAST, Text(Part(index, IDC_TILE_LAST))},
                {IDC_TILE_RETRY, "Retry"},
            };
            for (const auto& [part, text] : texts) {
                SCOPED_TRACE(text);
                RECT room{};
                ::GetClientRect(Part(index, part), &room);
                const SIZE needs = TextRoom(Part(index, part), text);
                EXPECT_LE(needs.cx, room.right);
                EXPECT_LE(needs.cy, room.bottom);
            }
        }
        for (int id : {IDC_TALLY_PASSED, IDC_TALLY_FAILED, IDC_TALLY_PER_HOUR, IDC_TALLY_RUNNING}) {
            RECT room{};
            ::GetClientRect(Item(id), &room);
            const SIZE needs = TextRoom(Item(id), Text(Item(id)));
            EXPECT_LE(needs.cx, room.right) << Text(Item(id));
        }
        ScrollTilesTo(0);
        // Back to the choosing for the next count.
        ::SendMessageW(Item(IDC_STOP), BM_CLICK, 0, 0);
        host.run->ended = true;
        Redraw();
        host.run->ended = false;
        host.run->stopped = false;
        host.run->snapshot.stopping = false;
    }
}

// Every control the window holds, tiles and their parts included.
std::vector<HWND> Descendants(HWND window) {
    std::vector<HWND> found;
    ::EnumChildWindows(
        window,
        [](HWND child, LPARAM list) {
            reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

std::string ClassOf(HWND control) {
    wchar_t name[64] = {};
    ::GetClassNameW(control, name, 64);
    return zubrel::Utf8(name);
}

// The size in points of the font `control` draws its text in.
double PointsOf(HWND control) {
    auto font = reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0));
    if (font == nullptr) font = static_cast<HFONT>(::GetStockObject(SYSTEM_FONT));
    HDC context = ::GetDC(control);
    HGDIOBJ before = ::SelectObject(context, font);
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(context, &metrics);
    const int dpi = ::GetDeviceCaps(context, LOGPIXELSY);
    ::SelectObject(context, before);
    ::ReleaseDC(control, context);
    // The em, as a font's point size counts it: the cell less its internal leading.
    return (metrics.tmHeight - metrics.tmInternalLeading) * 72.0 / dpi;
}

TEST_F(StationWindowTest,
       atThirtyTwoPortsOnA1366x768ScreenEveryTextIsAtLeast9PointAndTheTilesScroll) {
    ASSERT_EQ(::GetSystemMetrics(SM_CXSCREEN), 1366);
    ASSERT_EQ(::GetSystemMetrics(SM_CYSCREEN), 768);
    host.ports.clear();
    for (int port = 0; port < 32; ++port)
        host.ports.push_back("Ethernet " + std::to_string(port + 10));
    StartOn(host.ports);
    ShowLongestTexts(host);
    Redraw();
    int texts = 0;
    for (HWND control : Descendants(window.Window())) {
        const std::string kind = ClassOf(control);
        // The tiles and their room draw no text of their own, nor does the bar.
        if (!::IsWindowVisible(control) || kind == "Zubrel32Tile" || kind == "Zubrel32TileRoom" ||
            kind == "msctls_progress32") {
            continue;
        }
        SCOPED_TRACE(kind + " " + std::to_string(::GetDlgCtrlID(control)) + " \"" + Text(control) +
                     "\"");
        EXPECT_GE(PointsOf(control), 9.0 - 0.01);
        ++texts;
    }
    EXPECT_GE(texts, 32 * 5);  // port, state, text, address and time on every tile
    // They do not all fit: the room scrolls, down to the last tile.
    SCROLLINFO scroll{};
    scroll.cbSize = sizeof scroll;
    scroll.fMask = SIF_ALL;
    ASSERT_TRUE(::GetScrollInfo(Item(IDC_TILE_ROOM), SB_VERT, &scroll));
    EXPECT_GT(scroll.nMax + 1, static_cast<int>(scroll.nPage));
    ::SendMessageW(Item(IDC_TILE_ROOM), WM_VSCROLL, SB_BOTTOM, 0);
    RECT view{};
    ::GetClientRect(Item(IDC_TILE_ROOM), &view);
    EXPECT_TRUE(Inside(Placed(Tile(31), Item(IDC_TILE_ROOM)), view));
    EXPECT_FALSE(Inside(Placed(Tile(0), Item(IDC_TILE_ROOM)), view));
    // A turn of the wheel up brings the first row back, a notch at a time.
    for (int notch = 0; notch < 40; ++notch) {
        ::SendMessageW(window.Window(), WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0);
    }
    EXPECT_TRUE(Inside(Placed(Tile(0), Item(IDC_TILE_ROOM)), view));
    // Retry on a tile that had to be scrolled to still reaches the station.
    ::SendMessageW(Item(IDC_TILE_ROOM), WM_VSCROLL, SB_BOTTOM, 0);
    ::SendMessageW(Part(31, IDC_TILE_RETRY), BM_CLICK, 0, 0);
    EXPECT_EQ(host.run->retried, std::vector<std::string>{"Ethernet 41"});
}

// "/?" from Explorer or a shortcut, where there is no console: the usage in a window of its own,
// in a fixed-width font so that its columns line up, every line whole, with CRLF line ends.
TEST(StationUsageWindow, showsTheUsageInAFixedWidthFontWithEveryLineWholeAndClosesWithOk) {
    ScriptedHost host;
    host.ports = {"Ethernet 10", "Ethernet 2"};
    const char* argv[] = {"zubrel32-station", "--help"};
    std::string usage;
    int status = -1;
    ASSERT_FALSE(sw::ParseStationArguments(2, argv, usage, status, StationUsageFooter(host)));
    EXPECT_EQ(status, 0);
    for (const char* said :
         {"--interface NAME", "Get-NetAdapter", "\"Ethernet 2\", \"Ethernet 10\"",
          "%LOCALAPPDATA%\\Zubrel32", "%APPDATA%\\Zubrel32\\station"}) {
        EXPECT_NE(usage.find(said), std::string::npos) << said << " in\n" << usage;
    }

    HWND window = OpenUsageWindow(usage, false);
    ASSERT_NE(window, nullptr);
    Pump(std::chrono::milliseconds(20));
    HWND text = ::GetDlgItem(window, kUsageTextId);
    const std::string shown = Text(text);
    EXPECT_EQ(shown, WithCrlf(usage));
    std::size_t bareFeeds = 0;
    for (std::size_t at = 0; at < shown.size(); ++at) {
        bareFeeds += shown[at] == '\n' && (at == 0 || shown[at - 1] != '\r');
    }
    EXPECT_EQ(bareFeeds, 0u);

    HDC context = ::GetDC(text);
    auto font = reinterpret_cast<HFONT>(::SendMessageW(text, WM_GETFONT, 0, 0));
    ASSERT_NE(font, nullptr);
    HGDIOBJ before = ::SelectObject(context, font);
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(context, &metrics);
    // GDI's bit is set for a font that is NOT of fixed pitch.
    EXPECT_EQ(metrics.tmPitchAndFamily & TMPF_FIXED_PITCH, 0);
    EXPECT_GE((metrics.tmHeight - metrics.tmInternalLeading) * 72.0 /
                  ::GetDeviceCaps(context, LOGPIXELSY),
              9.0 - 0.01);
    SIZE narrow{};
    SIZE wide{};
    ::GetTextExtentPoint32W(context, L"iiii", 4, &narrow);
    ::GetTextExtentPoint32W(context, L"WWWW", 4, &wide);
    EXPECT_EQ(narrow.cx, wide.cx);
    // The widest line fits the field: nothing to scroll across for.
    const std::wstring wideText = zubrel::Utf16(shown);
    RECT needed{0, 0, 0, 0};
    ::DrawTextW(context, wideText.c_str(), -1, &needed, DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS);
    ::SelectObject(context, before);
    ::ReleaseDC(text, context);
    RECT room{};
    ::SendMessageW(text, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&room));
    EXPECT_LE(needed.right, room.right - room.left);

    ::SendMessageW(::GetDlgItem(window, IDOK), BM_CLICK, 0, 0);
    Pump(std::chrono::milliseconds(20));
    EXPECT_FALSE(::IsWindow(window));
}

}  // namespace
