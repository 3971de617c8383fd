// The native window, made from its templates in this process and driven with window messages as
// the operator's clicks and keys arrive: the fields read back, every status text, the progress
// bar, the dialogs and the ways the window ends. The device is scripted sockets; the file chooser
// answers by itself. Runs under Wine.
// windows.h first: the other system headers build on it.
#include <windows.h>
// clang-format off
#include <commctrl.h>
// clang-format on
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "CZubrel32Dlg.h"
#include "FileChooser.h"
#include "mainwindow/ControlNumbers.h"
#include "platform/windows/Utf8.h"
#include "support/ScriptedSockets.h"
#include "support/TempDir.h"

namespace {

using zubrel::Utf16;
using zubrel::Utf8;
using zubrel::testing::Bytes;
using zubrel::testing::MakeImage;
using zubrel::testing::ScriptedDatagramSocket;
using zubrel::testing::ScriptedStreamSocket;
using zubrel::testing::SocketOp;
using zubrel::testing::TempDir;

// Differs from IDOK (1) and IDCANCEL (2), so Run can tell a window ended by the watchdog from one
// that ended by itself.
constexpr INT_PTR kWatchdogEnd = 99;
// Queued once for each device that is to answer: none queued means no device, two mean several.
const Bytes kDeviceReply = {0x00, 0x01, 0x30, 0x39, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Stands in for the file dialog and hands out the queued answers, first in, first out. It counts
// calls and keeps the owner it was given, so a test can see that the chooser was opened and over
// which window.
class ScriptedChooser final : public FileChooser {
public:
    void Answer(std::vector<std::string> paths) { answers_.push_back(std::move(paths)); }
    std::vector<std::string> ChooseImageFiles(HWND owner) override {
        ++calls;
        lastOwner = owner;
        // With nothing queued it answers as a cancelled dialog does, with no paths; the call has
        // been counted all the same.
        if (answers_.empty()) return {};
        std::vector<std::string> paths = std::move(answers_.front());
        answers_.pop_front();
        return paths;
    }
    int calls = 0;
    HWND lastOwner = nullptr;

private:
    std::deque<std::vector<std::string>> answers_;
};

std::string Text(HWND window) {
    // One more than the length, for the terminating zero. The buffer starts zeroed, so a window
    // without text gives an empty string.
    std::vector<wchar_t> text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1);
    ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    return Utf8(text.data());
}

// The thread's top-level window with this caption that is shown, if any.
HWND ShownDialog(const wchar_t* caption) {
    // The callback cannot capture anything, as it has to convert to a plain function pointer, so
    // the caption and the result travel through its LPARAM.
    struct Search {
        const wchar_t* caption;
        HWND found;
    } search{caption, nullptr};
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            wchar_t text[64] = {};
            ::GetWindowTextW(window, text, 64);
            // A dialog exists before it is shown; asking for visibility keeps an answer from
            // running while the box is still being set up.
            if (::IsWindowVisible(window) && std::wstring(text) == s->caption) {
                s->found = window;
                // FALSE ends the enumeration at the first match.
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Answers the next modal dialog with this caption from its own message loop, as an operator
// would: a thread timer looks for it and runs `answer` once it shows.
struct DialogAnswer {
    std::wstring caption;
    std::function<void(HWND)> answer;
};
// Answers are used strictly in this order: only the first one's caption is looked for, so one
// whose dialog never shows holds back those behind it.
std::deque<DialogAnswer> gAnswers;
// The dialogs answered so far, kept for counting; the handles are dead once the boxes have closed.
std::vector<HWND> gAnswered;

void CALLBACK AnswerDialogs(HWND, UINT, UINT_PTR timer, DWORD) {
    // The timer ends itself on the first tick that finds the queue empty. It belongs to no window,
    // so it is known only by the number passed in here.
    if (gAnswers.empty()) {
        ::KillTimer(nullptr, timer);
        return;
    }
    if (HWND dialog = ShownDialog(gAnswers.front().caption.c_str())) {
        // Taken off the queue before it runs, so a tick that arrives while the answer is at work
        // cannot run it a second time.
        const DialogAnswer next = std::move(gAnswers.front());
        gAnswers.pop_front();
        gAnswered.push_back(dialog);
        next.answer(dialog);
    }
}

void WhenShown(const wchar_t* caption, std::function<void(HWND)> answer) {
    // A queue with entries already has its timer. A timer without a window is served by whichever
    // message loop the thread is in, so it ticks inside a modal box too. Call this before opening
    // the dialog, since opening it blocks until it closes.
    if (gAnswers.empty()) ::SetTimer(nullptr, 0, 10, &AnswerDialogs);
    gAnswers.push_back({caption, std::move(answer)});
}

// Keys arrive as the dialog manager of a modal loop sees them: posted to the focused control
// and taken with IsDialogMessage.
void PressKey(WPARAM key) {
    // Both messages go to the control that has the focus now. They are posted, so nothing happens
    // until a loop takes them. In the key-up, the top two bits say that the key was down and is
    // being released.
    HWND focus = ::GetFocus();
    ::PostMessageW(focus, WM_KEYDOWN, key, 1);
    ::PostMessageW(focus, WM_KEYUP, key, 0xC0000001);
}

void PumpAsDialog(HWND dialog) {
    MSG message{};
    // Empties the queue and returns; it does not wait for further messages.
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // The dialog is found from the window of each message. IsDialogMessage turns Enter and Esc
        // into button commands, and a message it has handled must not be dispatched again.
        if (::IsDialogMessageW(::GetAncestor(message.hwnd, GA_ROOT), &message)) continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    (void)dialog;
}

// Every text the status line was given, in order, as the window wrote them.
std::vector<std::string> gStatusTexts;
// Set by Run before its hook is installed; texts sent to other windows are not recorded.
HWND gStatusField = nullptr;

// The hook sees messages sent within the thread before the window procedure does. That catches
// texts replaced a moment later, which reading the field at the end would miss. Setting the same
// text again is recorded again.
LRESULT CALLBACK RecordStatus(int code, WPARAM wParam, LPARAM lParam) {
    const auto* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && call->message == WM_SETTEXT && call->hwnd == gStatusField) {
        gStatusTexts.push_back(Utf8(reinterpret_cast<const wchar_t*>(call->lParam)));
    }
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

// Tries to end all top-level windows of the thread, not just the main one: with a box open over
// it, the main window's loop gets control back only after the inner loop has ended.
void CALLBACK EndEveryDialog(HWND, UINT, UINT_PTR, DWORD) {
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND window, LPARAM) -> BOOL {
            ::EndDialog(window, kWatchdogEnd);
            return TRUE;
        },
        0);
}

// Holds what the dialog works on: the image, the scripted sockets, the chooser and the settings.
// Run makes a new dialog over these same members each time, so a loaded image outlives the window
// while the target address starts afresh. Members are public because the functions in the test
// tables reach them from outside the class.
class WindowTest : public ::testing::Test {
public:
    WindowTest() {
        settings.loginPause = std::chrono::milliseconds(0);
        ::SetEnvironmentVariableW(L"ZUBREL32_PASSWORD", nullptr);
        // Sets the variable for the C runtime as well as for the process. ExpectedStream looks for
        // this same password after the request line.
        _putenv_s("ZUBREL32_PASSWORD", "queuewarbling");
    }
    ~WindowTest() override {
        _putenv_s("ZUBREL32_PASSWORD", "");
        // These are globals and would outlive the test: an answer or a recorded text left over
        // would count in the next one.
        gAnswers.clear();
        gAnswered.clear();
        gStatusTexts.clear();
    }

    // Runs the window modally; `script` runs inside its loop once it shows. The window then
    // ends as after Quit, unless the script ended it. Returns DoModal's result.
    INT_PTR Run(const std::function<void()>& script, bool quitAfter = true) {
        CZubrel32Dlg dialog(image, discovery, session, chooser, settings);
        dialog.OnShown([&](HWND window) {
            // Has to come first, since Item looks the controls up in this window.
            this->window = window;
            gStatusField = Item(IDC_STATUS);
            HHOOK hook =
                ::SetWindowsHookExW(WH_CALLWNDPROC, &RecordStatus, nullptr, ::GetCurrentThreadId());
            script();
            // Copied while the dialog still exists; the tests compare it after Run has returned.
            targetAddress = dialog.TargetAddress();
            ::UnhookWindowsHookEx(hook);
            // Posted, not sent, so this callback returns before the window starts to close.
            // Without quitAfter the script has to end the window, or the watchdog does after 20
            // seconds.
            if (quitAfter) ::PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
        });
        // A fault that leaves a window open fails the test instead of holding it.
        const UINT_PTR watchdog = ::SetTimer(nullptr, 0, 20000, &EndEveryDialog);
        const INT_PTR result = dialog.DoModal();
        ::KillTimer(nullptr, watchdog);
        // The handle is dead from here on.
        this->window = nullptr;
        EXPECT_NE(result, kWatchdogEnd) << "a window was still open after 20 s";
        return result;
    }

    HWND Item(int id) const { return ::GetDlgItem(window, id); }
    // The text of the tooltip a control shows when pointed at; empty with none.
    std::string TipOf(int id) const {
        // Tooltips are top-level windows of the thread, not children of the dialog, so they are
        // found by their class and each is asked for the text it holds for this control.
        struct Search {
            HWND owner;
            HWND control;
            std::wstring text;
        } search{window, Item(id), {}};
        ::EnumThreadWindows(
            ::GetCurrentThreadId(),
            [](HWND tip, LPARAM data) -> BOOL {
                auto* s = reinterpret_cast<Search*>(data);
                wchar_t windowClass[64] = {};
                ::GetClassNameW(tip, windowClass, 64);
                if (_wcsicmp(windowClass, TOOLTIPS_CLASSW) != 0) return TRUE;
                std::vector<wchar_t> text(1024, L'\0');
                TTTOOLINFOW tool{};
                tool.cbSize = sizeof tool;
                tool.hwnd = s->owner;
                // A tool is known by its owner window together with its number, which here is the
                // control's handle. A tooltip without such a tool leaves the zeroed buffer empty.
                tool.uId = reinterpret_cast<UINT_PTR>(s->control);
                tool.lpszText = text.data();
                ::SendMessageW(tip, TTM_GETTEXTW, text.size(), reinterpret_cast<LPARAM>(&tool));
                s->text = text.data();
                // Goes on to the next tooltip until one has a text.
                return s->text.empty();
            },
            reinterpret_cast<LPARAM>(&search));
        return Utf8(search.text);
    }
    std::string Field(int id) const { return Text(Item(id)); }
    // Sent, so it returns only when the button's work is done: after a whole programming run, or
    // once the dialog it opens has closed. Whatever is to answer must be queued before.
    void Click(int id) const { ::SendMessageW(Item(id), BM_CLICK, 0, 0); }
    int ProgressPos() const {
        return static_cast<int>(::SendMessageW(Item(IDC_PROGRESS1), PBM_GETPOS, 0, 0));
    }
    PBRANGE ProgressRange() const {
        PBRANGE range{};
        ::SendMessageW(Item(IDC_PROGRESS1), PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
        return range;
    }
    // A control's rectangle given in dialog units, as the dialog manager places it: position
    // and size are each converted to pixels.
    RECT Pixels(int x, int y, int width, int height) const {
        RECT units{x, y, width, height};
        ::MapDialogRect(window, &units);
        // Adding after the conversion matters because each value is rounded. With letters
        // averaging 7 pixels wide, x 10 and width 50 give 18 + 88 = 106, while 60 converted in one
        // go gives 105.
        return {units.left, units.top, units.left + units.right, units.top + units.bottom};
    }
    RECT Placed(HWND control) const {
        // Read in screen coordinates, then mapped as two points into the window's client area,
        // where Pixels gives its rectangles.
        RECT rect{};
        ::GetWindowRect(control, &rect);
        ::MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&rect), 2);
        return rect;
    }

    std::string WriteImage(const std::string& name, const Bytes& bytes) {
        return dir.Write(name, bytes);
    }
    // Works only inside a script, as it clicks the button. The bytes are kept for ExpectedStream,
    // and the chooser's answer is queued before the click that takes it.
    void LoadImageOf(std::size_t count) {
        imageBytes = MakeImage(count);
        chooser.Answer({WriteImage("image.BIN", imageBytes)});
        Click(IDC_LOAD_BIN);
    }
    // One device that takes the login and answers `blocks` blocks with `answer`.
    void AcceptingDevice(int blocks, const std::string& answer = "  ") {
        // Queued in the order the run asks for them: the discovery answer, the login, one answer
        // for each block, then the end. The image needs as many blocks as 256 goes into its length
        // less 16, rounded up.
        discovery.QueueReply(kDeviceReply);
        session.QueueText("LOGIN OK");
        for (int i = 0; i < blocks; ++i) session.QueueText(answer);
        session.QueueText("DONE");
    }
    std::string ExpectedStream() const {
        const std::int32_t length = image.PayloadLength();
        std::string stream =
            "GET /Program.htm\r\n\r\nqueuewarbling\r\nFlash\r\n" + std::to_string(length) + "\r\n";
        for (std::int32_t i = 0; i < length; ++i) {
            // The first 16 bytes of the file are not sent. The rest goes out in whole blocks of
            // 256, filled up with zeros: a file of 16 + 773 bytes is announced as 1024 and ends in
            // 251 zeros.
            const std::size_t at = 16 + static_cast<std::size_t>(i);
            stream += at < imageBytes.size() ? static_cast<char>(imageBytes[at]) : '\0';
        }
        return stream;
    }

    TempDir dir;
    zubrel::image::ImageState image;
    ScriptedDatagramSocket discovery;
    ScriptedStreamSocket session;
    ScriptedChooser chooser;
    zubrel::DeviceLinkSettings settings;
    Bytes imageBytes;
    // Valid only while Run is in its loop.
    HWND window = nullptr;
    std::string targetAddress;
};

TEST_F(WindowTest, OpensWithItsDefaultsAndTheFocusOnLoadBin) {
    Run([&] {
        EXPECT_EQ(Text(window), "ZubrelWinXP32 Version:1.2");
        EXPECT_EQ(Field(IDC_ADDRESS_LINE), "Now IP address = 192.168.1.111");
        EXPECT_EQ(Field(IDC_STATUS), "");
        EXPECT_EQ(Field(IDC_VERSION_LINE), "");
        EXPECT_EQ(ProgressRange().iLow, 0);
        // The bar's range before a file has been loaded; a load sets it to the payload length.
        EXPECT_EQ(ProgressRange().iHigh, 256);
        EXPECT_EQ(ProgressPos(), 0);
        EXPECT_EQ(::GetFocus(), Item(IDC_LOAD_BIN));
        // Enter belongs to Program by default even though the focus starts on Load BIN.
        EXPECT_EQ(LOWORD(::SendMessageW(window, DM_GETDEFID, 0, 0)), IDOK);
        EXPECT_TRUE(::IsWindowVisible(window));
        EXPECT_TRUE(::GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    });
    EXPECT_EQ(targetAddress, "192.168.1.111");
    EXPECT_EQ(image.PayloadLength(), 0);
}

TEST_F(WindowTest, IsBuiltFromItsTemplateInCourierNewDialogUnits) {
    // What a control must look like. The rectangle holds width and height where right and bottom
    // would be, all bits of styleSet must be present and none of styleClear. A null text is not
    // compared, as for the address line, which shows the address.
    struct Control {
        int id;
        const wchar_t* windowClass;
        const char* text;
        RECT units;  // x, y, width, height
        LONG styleSet;
        LONG styleClear;
    };
    const Control controls[] = {
        {IDC_PROGRESS1, PROGRESS_CLASSW, "", {13, 74, 160, 12}, 0, PBS_SMOOTH | PBS_VERTICAL},
        {IDC_STATUS, L"Edit", "", {13, 90, 160, 12}, ES_READONLY | ES_CENTER, WS_TABSTOP},
        {IDC_LOAD_BIN, L"Button", "Load BIN", {10, 119, 50, 14}, WS_TABSTOP, 0},
        {IDC_IPADDRESS, L"Button", "IP Address", {69, 119, 49, 14}, WS_TABSTOP, 0},
        {IDOK, L"Button", "Program", {126, 120, 50, 14}, WS_TABSTOP, 0},
        {IDC_ABOUT, L"Button", "About...", {10, 141, 108, 14}, WS_TABSTOP, 0},
        {IDCANCEL, L"Button", "Quit", {126, 141, 50, 14}, WS_TABSTOP, 0},
        {IDC_ADDRESS_LINE,
         L"Edit",
         nullptr,
         {13, 16, 160, 12},
         ES_READONLY | ES_CENTER | WS_TABSTOP,
         0},
        {IDC_VERSION_LINE, L"Edit", "", {13, 44, 160, 12}, ES_READONLY | ES_CENTER | WS_TABSTOP, 0},
    };
    Run([&] {
        LOGFONTW font{};
        ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(window, WM_GETFONT, 0, 0)), sizeof font,
                     &font);
        EXPECT_STREQ(font.lfFaceName, L"Courier New");
        RECT client{};
        ::GetClientRect(window, &client);
        const RECT size = Pixels(0, 0, 185, 163);
        EXPECT_EQ(client.right, size.right);
        EXPECT_EQ(client.bottom, size.bottom);
        for (const Control& c : controls) {
            SCOPED_TRACE(c.id);
            HWND control = Item(c.id);
            // Fatal, since all checks below need the control. It leaves only the script; Run still
            // closes the window.
            ASSERT_NE(control, nullptr);
            wchar_t windowClass[64] = {};
            ::GetClassNameW(control, windowClass, 64);
            EXPECT_EQ(_wcsicmp(windowClass, c.windowClass), 0);
            if (c.text != nullptr) {
                EXPECT_EQ(Text(control), c.text);
            }
            const RECT expected = Pixels(c.units.left, c.units.top, c.units.right, c.units.bottom);
            const RECT placed = Placed(control);
            EXPECT_EQ(placed.left, expected.left);
            EXPECT_EQ(placed.top, expected.top);
            EXPECT_EQ(placed.right, expected.right);
            EXPECT_EQ(placed.bottom, expected.bottom);
            const LONG style = ::GetWindowLongW(control, GWL_STYLE);
            // Compared with the whole mask, so a single missing bit fails.
            EXPECT_EQ(style & c.styleSet, c.styleSet);
            EXPECT_EQ(style & c.styleClear, 0);
        }
        EXPECT_TRUE(::GetWindowLongW(Item(IDC_STATUS), GWL_EXSTYLE) & WS_EX_DLGMODALFRAME);
    });
}

// Wine has no Courier New; the prefix of these tests stands Liberation Mono in for it, a font
// made to Courier New's metrics (2048 units to the em, ascent 1705, descent 615, advance 1229),
// so the window is laid out as on Windows. A line is 15 pixels at 96 dpi; the address and version
// fields are 19 inside their edges, and the status line, in its double frame, 13: its letters
// stand whole on their baseline, and only the lowest row of the descenders (g, p, y) falls
// outside, as it does on Windows.
TEST_F(WindowTest, TheFieldsHoldTheirLettersInCourierNewsMetrics) {
    Run([&] {
        const HFONT font = reinterpret_cast<HFONT>(::SendMessageW(window, WM_GETFONT, 0, 0));
        LOGFONTW logical{};
        ::GetObjectW(font, sizeof logical, &logical);
        const HDC dc = ::GetDC(window);
        const HGDIOBJ old = ::SelectObject(dc, font);
        TEXTMETRICW metrics{};
        ::GetTextMetricsW(dc, &metrics);
        ::SelectObject(dc, old);
        ::ReleaseDC(window, dc);
        // The logical height is negative when it gives the em in pixels, so the sign is turned and
        // the result rounded. An em of 13 gives an ascent of 11, a descent of 4 and an advance of
        // 8, hence the line of 15.
        const auto scaled = [&](int units) {
            return static_cast<LONG>(units * -logical.lfHeight / 2048.0 + 0.5);
        };
        // These come before the field checks and end the script: with a font of other proportions
        // the heights below would say nothing about the layout.
        ASSERT_EQ(metrics.tmAscent, scaled(1705)) << "the font has not Courier New's metrics";
        ASSERT_EQ(metrics.tmDescent, scaled(615));
        ASSERT_EQ(metrics.tmMaxCharWidth, scaled(1229)) << "not a font of one advance";
        const auto inside = [&](int field) {
            RECT rect{};
            ::GetClientRect(Item(field), &rect);
            return rect.bottom;
        };
        EXPECT_GE(inside(IDC_ADDRESS_LINE), metrics.tmHeight);
        EXPECT_GE(inside(IDC_VERSION_LINE), metrics.tmHeight);
        // Held against the ascent only, where the other two fields must take the full line: 13
        // pixels are more than the 11 above the baseline but less than 15.
        EXPECT_GT(inside(IDC_STATUS), metrics.tmAscent) << "letters above the baseline cut";
    });
}

TEST_F(WindowTest, EndsOnlyThroughCancelEveryWayTheOperatorCloses) {
    // Each way acts inside the running window. The posted ones are handled by its loop after the
    // script has returned. For Alt+F4, bit 29 says that Alt is held; default handling turns the
    // key into the system menu's Close.
    const std::vector<std::pair<const char*, std::function<void(WindowTest&)>>> ways = {
        {"Quit", [](WindowTest& t) { t.Click(IDCANCEL); }},
        {"Esc", [](WindowTest&) { PressKey(VK_ESCAPE); }},
        {"close box", [](WindowTest& t) { ::PostMessageW(t.window, WM_CLOSE, 0, 0); }},
        {"Close in the system menu",
         [](WindowTest& t) { ::PostMessageW(t.window, WM_SYSCOMMAND, SC_CLOSE, 0); }},
        {"Alt+F4",
         [](WindowTest&) { ::PostMessageW(::GetFocus(), WM_SYSKEYDOWN, VK_F4, 1 << 29); }},
    };
    for (const auto& [name, close] : ways) {
        SCOPED_TRACE(name);
        // Run is told not to quit by itself, so the result comes from the way under test. A way
        // that does nothing would end in the watchdog's value.
        EXPECT_EQ(Run([&] { close(*this); }, false), IDCANCEL);
    }
}

TEST_F(WindowTest, EnterPressesTheFocusedButtonElseProgramAndNeverCloses) {
    Run([&] {
        PressKey(VK_RETURN);  // right after opening: Load BIN has the focus
        PumpAsDialog(window);
        // No answer is queued, so the chooser counts the call and acts as cancelled, and no file
        // is loaded for the next step.
        EXPECT_EQ(chooser.calls, 1);
        EXPECT_EQ(chooser.lastOwner, window);

        ::SetFocus(Item(IDC_VERSION_LINE));
        PressKey(VK_RETURN);  // a field: the default button, Program
        PumpAsDialog(window);
        // With no image loaded, this refusal is the proof that Enter reached Program.
        EXPECT_EQ(Field(IDC_STATUS), "No valid BIN file loaded!!");
        EXPECT_TRUE(::IsWindowVisible(window));
    });
}

TEST_F(WindowTest, TheSystemMenuEndsWithTheAboutEntry) {
    Run([&] {
        HMENU menu = ::GetSystemMenu(window, FALSE);
        const int count = ::GetMenuItemCount(menu);
        // Fatal, because the separator is looked for at the second place from the end.
        ASSERT_GE(count, 2);
        EXPECT_EQ(::GetMenuState(menu, count - 2, MF_BYPOSITION) & MF_SEPARATOR, MF_SEPARATOR);
        EXPECT_EQ(::GetMenuItemID(menu, count - 1), static_cast<UINT>(IDM_ABOUTBOX));
        wchar_t text[64] = {};
        ::GetMenuStringW(menu, count - 1, text, 64, MF_BYPOSITION);
        // The caption goes beyond ASCII, so it is read as wide text and compared as UTF-8 bytes.
        EXPECT_EQ(Utf8(text), "\xE9\x97\x9C\xE6\x96\xBC Zubrel32(&A)...");
    });
}

TEST_F(WindowTest, TheAboutBoxOpensFromItsButtonAndTheSystemMenuAndClosesEveryWay) {
    // open returns only once the box has closed; close is run by the timer from inside the box's
    // own loop.
    struct Way {
        const char* name;
        std::function<void(WindowTest&)> open;
        std::function<void(HWND)> close;
    };
    // The system keeps the low four bits of a system command for itself, so they have to be masked
    // off before comparing. 0x0013 then counts as 0x0010 and must open the box as well.
    const std::vector<Way> ways = {
        {"About... then its Quit", [](WindowTest& t) { t.Click(IDC_ABOUT); },
         [](HWND box) { ::SendMessageW(::GetDlgItem(box, IDOK), BM_CLICK, 0, 0); }},
        {"system menu entry then Esc",
         [](WindowTest& t) { ::SendMessageW(t.window, WM_SYSCOMMAND, IDM_ABOUTBOX, 0); },
         [](HWND box) {
             ::PostMessageW(::GetFocus(), WM_KEYDOWN, VK_ESCAPE, 1);
             (void)box;
         }},
        {"system command 0x13 then its close box",
         [](WindowTest& t) { ::SendMessageW(t.window, WM_SYSCOMMAND, 0x0013, 0); },
         [](HWND box) { ::PostMessageW(box, WM_CLOSE, 0, 0); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        bool mainDisabled = false;
        std::string text;
        Run([&] {
            WhenShown(L"About ZubrelWinXP32", [&](HWND box) {
                // Must be read while the box is up: a modal box disables its owner and enables it
                // again on closing.
                mainDisabled = !::IsWindowEnabled(window);
                for (HWND c = ::GetWindow(box, GW_CHILD); c; c = ::GetWindow(c, GW_HWNDNEXT)) {
                    if (Text(c).rfind("Version", 0) == 0) text = Text(c);
                }
                way.close(box);
            });
            way.open(*this);  // returns once the box has closed
            EXPECT_TRUE(::IsWindowEnabled(window));
        });
        // Exactly one box for each way; the list is emptied so that the next way is counted from
        // zero.
        EXPECT_EQ(gAnswered.size(), 1u);
        gAnswered.clear();
        EXPECT_TRUE(mainDisabled);
        EXPECT_EQ(text.rfind("Version : 1.2 \n", 0), 0u) << text;
    }
}

TEST_F(WindowTest, LoadBinShowsWhatTheLoadFound) {
    Run([&] {
        LoadImageOf(4112);
        EXPECT_EQ(Field(IDC_STATUS), "SNMP Version : 2008-02-20");
        EXPECT_EQ(Field(IDC_VERSION_LINE), "SNMP Version : 2008-02-20");
        EXPECT_EQ(ProgressRange().iHigh, 4096);
        EXPECT_EQ(ProgressPos(), 0);
        // The byte count is shown first and replaced by the version within the same click, so only
        // the recorded texts still have it.
        EXPECT_EQ(gStatusTexts.front(), "4112 bytes loaded\n");

        Bytes unsigned_ = MakeImage(600);
        // One changed byte near the start is enough to make the file unacceptable.
        unsigned_[1] = 'u';
        chooser.Answer({WriteImage("other.BIN", unsigned_)});
        Click(IDC_LOAD_BIN);
        EXPECT_EQ(Field(IDC_STATUS), "File Format Error!!");
        // A failed load changes only the status line: the version and the bar's range stay those
        // of the last image that loaded.
        EXPECT_EQ(Field(IDC_VERSION_LINE), "SNMP Version : 2008-02-20");
        EXPECT_EQ(ProgressRange().iHigh, 4096);

        // This name was never written, so opening it fails.
        chooser.Answer({dir.File("gone.BIN")});
        Click(IDC_LOAD_BIN);
        EXPECT_EQ(Field(IDC_STATUS), "File open error!!");

        Click(IDC_LOAD_BIN);  // cancelled: nothing changes
        EXPECT_EQ(Field(IDC_STATUS), "File open error!!");

        // Two files chosen: the last one is loaded.
        chooser.Answer({WriteImage("a.BIN", MakeImage(4112)), WriteImage("b.BIN", MakeImage(273))});
        Click(IDC_LOAD_BIN);
        // 273 bytes less 16 leave 257, one more than a block, so the payload is two blocks: 512.
        EXPECT_EQ(ProgressRange().iHigh, 512);
    });
    EXPECT_EQ(chooser.calls, 5);
    EXPECT_EQ(image.PayloadLength(), 512);
}

TEST_F(WindowTest, TheAddressDialogSetsTheTargetAndBothLines) {
    struct Case {
        const char* name;
        std::function<void(HWND)> answer;
        std::string target;
    };
    // Longer than the field takes: the target must be its first 99 characters.
    const std::string longest(120, '7');
    const std::vector<Case> cases = {
        {"typed then Enter",
         [](HWND box) {
             ::SetDlgItemTextW(box, IDC_ADDRESS_EDIT, L"198.18.0.20");
             ::SetFocus(::GetDlgItem(box, IDC_ADDRESS_EDIT));
             PressKey(VK_RETURN);
         },
         "198.18.0.20"},
        {"typed then Cancel",
         [](HWND box) {
             ::SetDlgItemTextW(box, IDC_ADDRESS_EDIT, L"198.18.0.20");
             ::SendMessageW(::GetDlgItem(box, IDCANCEL), BM_CLICK, 0, 0);
         },
         "192.168.1.111"},
        {"typed then Esc",
         [](HWND box) {
             ::SetDlgItemTextW(box, IDC_ADDRESS_EDIT, L"198.18.0.20");
             PressKey(VK_ESCAPE);
         },
         "192.168.1.111"},
        {"120 characters then OK",
         [&](HWND box) {
             ::SetDlgItemTextW(box, IDC_ADDRESS_EDIT, Utf16(longest).c_str());
             ::SendMessageW(::GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
         },
         longest.substr(0, 99)},
        {"emptied then OK",
         [](HWND box) {
             ::SetDlgItemTextW(box, IDC_ADDRESS_EDIT, L"");
             ::SendMessageW(::GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string shown;
        bool focusOnOk = false;
        Run([&] {
            ::SetDlgItemTextW(window, IDC_STATUS, L"Succeed !!");
            WhenShown(L"IP Address", [&](HWND box) {
                shown = Text(::GetDlgItem(box, IDC_ADDRESS_EDIT));
                // Read before the answer acts, as some of the answers move the focus.
                focusOnOk = ::GetFocus() == ::GetDlgItem(box, IDOK);
                c.answer(box);
            });
            Click(IDC_IPADDRESS);
            // The status held another text before the box was opened, so this shows that both
            // lines are written again even after Cancel or Esc.
            EXPECT_EQ(Field(IDC_STATUS), "Now IP address = " + c.target);
            EXPECT_EQ(Field(IDC_ADDRESS_LINE), "Now IP address = " + c.target);
        });
        // Each case has a new window, so the box offers the default address and not the one the
        // previous case entered.
        EXPECT_EQ(shown, "192.168.1.111");
        EXPECT_TRUE(focusOnOk);
        EXPECT_EQ(targetAddress, c.target);
    }
}

// One outcome of Program: device prepares the scripted sockets before the button is pressed, and
// status is the text the run must end with.
struct ProgramCase {
    const char* name;
    std::function<void(WindowTest&)> device;
    const char* status;
    int position;  // of the bar at the end; -1: left where it was (0)
};

class ProgramTest : public WindowTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(ProgramTest, ShowsTheOutcomeAndLeavesTheBarWhereTheRunStopped) {
    const ProgramCase& c = GetParam();
    Run([&] {
        // Three full blocks, so a run can stop before, at or after a block.
        LoadImageOf(16 + 3 * 256);
        c.device(*this);
        Click(IDOK);
        EXPECT_EQ(Field(IDC_STATUS), c.status);
        EXPECT_EQ(TipOf(IDC_STATUS), c.status) << "pointing at the status line shows it whole";
        EXPECT_EQ(ProgressPos(), c.position);
    });
    // The connection must be closed whatever the outcome.
    EXPECT_FALSE(session.IsOpen());
}

// The bar stands at 16 plus the offset of the block last sent: 16 for the first, 272 for the
// second, 528 for the third, which is also where a successful run leaves it. Failures before the
// first block leave it at 0. Test names are taken from the cases, so they must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ProgramTest,
    ::testing::Values(
        ProgramCase{"NoDevice", [](auto&) {}, "No device detected!!", 0},
        ProgramCase{"TwoDevices",
                    [](auto& t) {
                        t.discovery.QueueReply(kDeviceReply);
                        t.discovery.QueueReply(kDeviceReply);
                    },
                    "Multiple devices detected, please specify target IP address!!", 0},
        ProgramCase{"Accepted", [](auto& t) { t.AcceptingDevice(3); }, "Succeed !!", 528},
        ProgramCase{"WrongProduct", [](auto& t) { t.AcceptingDevice(1, "+ "); },
                    "Incorrect ROM for this product!!", 16},
        ProgramCase{"FlashFailed",
                    [](auto& t) {
                        t.discovery.QueueReply(kDeviceReply);
                        t.session.QueueText("LOGIN OK");
                        // The first block is accepted and the second one refused, which is why the
                        // bar stops at 272.
                        t.session.QueueText("  ");
                        t.session.QueueText("*");
                    },
                    "Flash programming failed!!", 272},
        ProgramCase{"UnknownCode", [](auto& t) { t.AcceptingDevice(1, "X "); }, "Unknown error!!",
                    16},
        ProgramCase{"ConnectFails",
                    [](auto& t) {
                        t.discovery.QueueReply(kDeviceReply);
                        t.session.FailNext(SocketOp::Connect);
                    },
                    "Connect error!!", 0},
        ProgramCase{"SessionSocketFails",
                    [](auto& t) {
                        t.discovery.QueueReply(kDeviceReply);
                        t.session.FailNext(SocketOp::Create);
                    },
                    "Socket create error!!", 0},
        ProgramCase{"LoginRefused",
                    [](auto& t) {
                        t.discovery.QueueReply(kDeviceReply);
                        t.session.QueueClose();
                    },
                    "Login error!!", 0}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

TEST_F(WindowTest, ProgramSendsTheImageByteExactAndShowsEveryBlock) {
    Run([&] {
        LoadImageOf(16 + 3 * 256 + 5);  // four blocks, the last one padded
        AcceptingDevice(4);
        // Drops what the load wrote, so that the list compared below holds the texts of this run
        // alone.
        gStatusTexts.clear();
        Click(IDOK);
    });
    EXPECT_EQ(zubrel::testing::ToText(session.SentBytes()), ExpectedStream());
    // The address is the block's offset in hexadecimal, so it goes up by 0100 for each 256 bytes.
    const std::vector<std::string> expected = {
        "Waiting for Login...",           "Now Programming Address = 0000",
        "Now Programming Address = 0100", "Now Programming Address = 0200",
        "Now Programming Address = 0300", "Succeed !!",
    };
    EXPECT_EQ(gStatusTexts, expected);
}

TEST_F(WindowTest, ProgramRefusesWithoutAnImageOrWithAnUnusablePassword) {
    Run([&] {
        // A device is ready to answer, so its absence cannot be what stops the run.
        discovery.QueueReply(kDeviceReply);
        Click(IDOK);
        EXPECT_EQ(Field(IDC_STATUS), "No valid BIN file loaded!!");

        LoadImageOf(16 + 256);
        // Changed while the window is open and expected to count, so the password has to be read
        // when Program is pressed and not when the window is made.
        _putenv_s("ZUBREL32_PASSWORD", std::string(126, 'p').c_str());
        Click(IDOK);
        EXPECT_EQ(Field(IDC_STATUS), "Password setting error!!");
    });
    // Neither refusal may get as far as making the session's socket.
    EXPECT_EQ(session.Creates(), 0);
    EXPECT_TRUE(session.SentBytes().empty());
}

TEST_F(WindowTest, QuitDuringProgramClosesTheWindowOnlyOnceTheRunHasEnded) {
    bool shownAtEnd = false;
    const INT_PTR result = Run(
        [&] {
            LoadImageOf(16 + 3 * 256);
            AcceptingDevice(3);
            ::PostMessageW(window, WM_COMMAND, IDCANCEL, 0);  // taken at the first block's pump
            Click(IDOK);
            // Read right after the click has returned, when the run is over but the queued Quit
            // has not yet closed the window.
            shownAtEnd = ::IsWindowVisible(window) != FALSE;
        },
        false);
    // The script sends no other Quit, so this result comes from the one posted before the run.
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(shownAtEnd);
    EXPECT_EQ(gStatusTexts.back(), "Succeed !!");
    // The image went out whole: Quit did not cut the run short.
    EXPECT_EQ(zubrel::testing::ToText(session.SentBytes()), ExpectedStream());
}

TEST_F(WindowTest, KeysTakenWhileProgramRunsDoNotActOnTheWindow) {
    Run([&] {
        LoadImageOf(16 + 256);
        AcceptingDevice(1);
        ::SetFocus(Item(IDC_VERSION_LINE));
        // Both keys wait in the queue when the click starts the run, and its message pump takes
        // them. Esc must not close the window, nor Enter press Program again.
        PressKey(VK_ESCAPE);
        PressKey(VK_RETURN);
        Click(IDOK);
        EXPECT_EQ(Field(IDC_STATUS), "Succeed !!");
        EXPECT_TRUE(::IsWindowVisible(window));
    });
    // A second run would have made a second socket.
    EXPECT_EQ(session.Creates(), 1);
}

}  // namespace
