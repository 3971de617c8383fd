// CommandLineToArgvW splits the command line as the C runtime does, in UTF-16; the usage goes
// to a file or a pipe, or into a window of its own in a fixed-width font.
#include "StationCommandLine.h"

#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include <algorithm>

#include "platform/windows/Utf8.h"
#include "stationwindow/StationArguments.h"
#include "stationwindow/StationConsole.h"

std::vector<std::string> StationCommandLine() {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int at = 0; wide != nullptr && at < count; ++at) {
        arguments.push_back(zubrel::Utf8(wide[at]));
        // Neither can be a file name.
        if (at > 0 && (arguments.back() == "/?" || arguments.back() == "-?")) {
            arguments.back() = "--help";
        }
    }
    if (wide != nullptr) ::LocalFree(wide);
    if (arguments.empty()) arguments.emplace_back("zubrel32-station");
    return arguments;
}

std::string StationUsageFooter(zubrel::stationwindow::StationHost& host) {
    std::vector<std::string> ports = host.Ports();
    std::sort(ports.begin(), ports.end(), zubrel::stationwindow::NaturallyBefore);
    return zubrel::stationwindow::StationUsageFooter(
        "as Windows names them in Network Connections and Get-NetAdapter (\"Ethernet 2\": quote "
        "a name with a space)",
        ports, "%LOCALAPPDATA%\\Zubrel32 (station-YYYY-MM-DD.jsonl)",
        "%APPDATA%\\Zubrel32\\station");
}

std::string WithCrlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\n' && (at == 0 || text[at - 1] != '\r')) out += '\r';
        out += text[at];
    }
    return out;
}

namespace {

constexpr wchar_t kUsageClass[] = L"Zubrel32Usage";
constexpr int kOkId = IDOK;

LRESULT CALLBACK UsageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            if (LOWORD(wParam) == kOkId || LOWORD(wParam) == IDCANCEL) ::DestroyWindow(window);
            return 0;
        case WM_CLOSE:
            ::DestroyWindow(window);
            return 0;
        case WM_DESTROY: {
            // The font goes with the window that used it.
            HWND text = ::GetDlgItem(window, kUsageTextId);
            auto font = reinterpret_cast<HFONT>(::SendMessageW(text, WM_GETFONT, 0, 0));
            HWND ok = ::GetDlgItem(window, kOkId);
            auto okFont = reinterpret_cast<HFONT>(::SendMessageW(ok, WM_GETFONT, 0, 0));
            if (font != nullptr) ::DeleteObject(font);
            if (okFont != nullptr && okFont != font) ::DeleteObject(okFont);
            return 0;
        }
        default:
            return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

// A font of `points` in `face`, at the screen's dots per inch.
HFONT MakeFont(const wchar_t* face, int points, int dpi, bool fixedPitch) {
    LOGFONTW font{};
    font.lfHeight = -::MulDiv(points, dpi, 72);
    font.lfWeight = FW_NORMAL;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfPitchAndFamily = static_cast<BYTE>(fixedPitch ? FIXED_PITCH | FF_MODERN : 0);
    font.lfQuality = CLEARTYPE_QUALITY;
    ::lstrcpynW(font.lfFaceName, face, LF_FACESIZE);
    return ::CreateFontIndirectW(&font);
}

}  // namespace

HWND OpenUsageWindow(const std::string& message, bool error) {
    WNDCLASSEXW usageClass{};
    usageClass.cbSize = sizeof usageClass;
    usageClass.lpfnWndProc = UsageProc;
    usageClass.hInstance = ::GetModuleHandleW(nullptr);
    usageClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    usageClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    usageClass.lpszClassName = kUsageClass;
    ::RegisterClassExW(&usageClass);  // already there for a second one in one process

    HDC screen = ::GetDC(nullptr);
    const int dpi = std::max(96, ::GetDeviceCaps(screen, LOGPIXELSY));
    // Consolas, else Courier New (Windows has both; under Wine another face stands in).
    HFONT font = MakeFont(L"Consolas", 10, dpi, true);
    HGDIOBJ before = ::SelectObject(screen, font);
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(screen, &metrics);
    if ((metrics.tmPitchAndFamily & TMPF_FIXED_PITCH) != 0) {  // set: not fixed, as GDI says it
        ::SelectObject(screen, before);
        ::DeleteObject(font);
        font = MakeFont(L"Courier New", 10, dpi, true);
        before = ::SelectObject(screen, font);
    }
    const std::wstring text = zubrel::Utf16(WithCrlf(message));
    RECT needed{0, 0, 0, 0};
    ::DrawTextW(screen, text.c_str(), -1, &needed, DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS);
    ::GetTextMetricsW(screen, &metrics);
    ::SelectObject(screen, before);
    ::ReleaseDC(nullptr, screen);

    RECT area{0, 0, 1024, 768};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const int margin = ::MulDiv(12, dpi, 96);
    const int buttonHeight = ::MulDiv(28, dpi, 96);
    const int buttonWidth = ::MulDiv(96, dpi, 96);
    // Room for the widest line and every line (and the empty one after the last line feed), the
    // edit's own margins, no more than the work area: beyond it the text scrolls.
    const int edges = 2 * ::GetSystemMetrics(SM_CXEDGE) + 2 * metrics.tmAveCharWidth;
    RECT frame{0, 0, needed.right + edges + 2 * margin,
               needed.bottom + 2 * metrics.tmHeight + buttonHeight + 3 * margin};
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
    ::AdjustWindowRectEx(&frame, style, FALSE, WS_EX_DLGMODALFRAME);
    const bool tall = frame.bottom - frame.top > area.bottom - area.top;
    const bool wide = frame.right - frame.left > area.right - area.left;
    const int width =
        std::min<int>(frame.right - frame.left + (tall ? ::GetSystemMetrics(SM_CXVSCROLL) : 0),
                      area.right - area.left);
    const int height =
        std::min<int>(frame.bottom - frame.top + (wide ? ::GetSystemMetrics(SM_CYHSCROLL) : 0),
                      area.bottom - area.top);
    HWND window = ::CreateWindowExW(
        WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT, kUsageClass,
        error ? L"Zubrel32 Station: the command line" : L"Zubrel32 Station: usage", style,
        area.left + (area.right - area.left - width) / 2,
        area.top + (area.bottom - area.top - height) / 2, width, height, nullptr, nullptr,
        ::GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) {
        ::DeleteObject(font);
        return nullptr;
    }
    RECT client{};
    ::GetClientRect(window, &client);
    HWND edit = ::CreateWindowExW(
        WS_EX_CLIENTEDGE, L"EDIT", text.c_str(),
        WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL |
            ES_AUTOHSCROLL | (tall ? WS_VSCROLL : 0) | (wide ? WS_HSCROLL : 0),
        margin, margin, client.right - 2 * margin, client.bottom - 3 * margin - buttonHeight,
        window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kUsageTextId)),
        ::GetModuleHandleW(nullptr), nullptr);
    ::SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    HWND ok = ::CreateWindowExW(
        0, L"BUTTON", L"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
        client.right - margin - buttonWidth, client.bottom - margin - buttonHeight, buttonWidth,
        buttonHeight, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kOkId)),
        ::GetModuleHandleW(nullptr), nullptr);
    NONCLIENTMETRICSW system{};
    system.cbSize = sizeof system;
    if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof system, &system, 0)) {
        ::SendMessageW(ok, WM_SETFONT,
                       reinterpret_cast<WPARAM>(::CreateFontIndirectW(&system.lfMessageFont)),
                       FALSE);
    }
    if (error) ::MessageBeep(MB_ICONERROR);
    ::ShowWindow(window, SW_SHOWNORMAL);
    ::SetFocus(ok);
    return window;
}

void TellAboutArguments(const std::string& message, bool error) {
    const HANDLE output = ::GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    const DWORD type = output == nullptr || output == INVALID_HANDLE_VALUE ? FILE_TYPE_UNKNOWN
                                                                           : ::GetFileType(output);
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) {
        const std::string text = WithCrlf(message);
        DWORD written = 0;
        ::WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    HWND window = OpenUsageWindow(message, error);
    MSG queued{};
    while (window != nullptr && ::IsWindow(window) && ::GetMessageW(&queued, nullptr, 0, 0) > 0) {
        if (::IsDialogMessageW(window, &queued)) continue;
        ::TranslateMessage(&queued);
        ::DispatchMessageW(&queued);
    }
}
