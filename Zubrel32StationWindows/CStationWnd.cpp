// The station window's controls and their places; every decision is StationConsole's.
#include "CStationWnd.h"

#include <commctrl.h>

#include <algorithm>
#include <cmath>

#include "FileChooser.h"
#include "StationControlNumbers.h"
#include "platform/windows/Utf8.h"

namespace sw = zubrel::stationwindow;

namespace {

constexpr wchar_t kWindowClass[] = L"Zubrel32Station";
constexpr wchar_t kTileRoomClass[] = L"Zubrel32TileRoom";
constexpr wchar_t kTitle[] = L"Zubrel32 Station";
// The window as it first opens, at 96 dpi; it grows to the work area when the tiles need it.
constexpr int kOpenWidth = 1000;
constexpr int kOpenHeight = 700;
constexpr int kMargin = 12;
constexpr int kGap = 8;

struct FontDeleter {
    void operator()(HFONT font) const { ::DeleteObject(font); }
};
using Font = std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter>;

Font MakeFont(int pixels, bool bold, const wchar_t* face) {
    LOGFONTW font{};
    font.lfHeight = -std::max(1, pixels);
    font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    font.lfCharSet = DEFAULT_CHARSET;
    font.lfQuality = CLEARTYPE_QUALITY;
    ::lstrcpynW(font.lfFaceName, face, LF_FACESIZE);
    return Font(::CreateFontIndirectW(&font));
}

// The face of the system's message boxes: Segoe UI on Windows, whatever stands in under Wine.
std::wstring MessageFace() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
        return metrics.lfMessageFont.lfFaceName;
    }
    return L"Segoe UI";
}

// The window's dots per inch; GetDpiForWindow is Windows 10's, so it is looked up.
int DpiOf(HWND window) {
    using GetDpi = UINT(WINAPI*)(HWND);
    static const auto getDpi = reinterpret_cast<GetDpi>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (getDpi != nullptr) {
        const UINT dpi = getDpi(window);
        if (dpi != 0) return static_cast<int>(dpi);
    }
    HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : 96;
}

RECT WorkAreaOf(HWND window) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
        return monitor.rcWork;
    }
    RECT area{0, 0, 1024, 768};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    return area;
}

void SetTextIfChanged(HWND control, const std::string& text) {
    const std::wstring wide = zubrel::Utf16(text);
    std::vector<wchar_t> shown(static_cast<std::size_t>(::GetWindowTextLengthW(control)) + 1);
    ::GetWindowTextW(control, shown.data(), static_cast<int>(shown.size()));
    if (wide != shown.data()) ::SetWindowTextW(control, wide.c_str());
}

HICON LoadStationIcon(int widthMetric, int heightMetric) {
    return static_cast<HICON>(::LoadImageW(
        ::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_STATION), IMAGE_ICON,
        ::GetSystemMetrics(widthMetric), ::GetSystemMetrics(heightMetric), LR_DEFAULTCOLOR));
}

}  // namespace

struct CStationWnd::Fonts {
    Font normal;
    Font bold;
    Font name;
    Font mono;
    Font tally;
    Font tallySmall;
    Font startButton;
    Font button;
    // The tiles', made at the grid's scale.
    Font tilePort;
    Font tileState;
    Font tileDetail;
    Font tileMac;
    Font tileLast;
    Font tileRetry;
    TileFonts Tiles() const {
        return {tilePort.get(), tileState.get(), tileDetail.get(),
                tileMac.get(),  tileLast.get(),  tileRetry.get()};
    }
};

CStationWnd::CStationWnd(sw::StationConsole& console, FileChooser& chooser)
    : console_(console), chooser_(chooser), fonts_(std::make_unique<Fonts>()) {}

CStationWnd::~CStationWnd() {
    tiles_.clear();
    if (window_ != nullptr) ::DestroyWindow(window_);
    if (icon_ != nullptr) ::DestroyIcon(icon_);
    if (smallIcon_ != nullptr) ::DestroyIcon(smallIcon_);
}

int CStationWnd::Px(int designed) const { return ::MulDiv(designed, dpi_, 96); }

bool CStationWnd::Create() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &CStationWnd::WindowProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kWindowClass;
    icon_ = LoadStationIcon(SM_CXICON, SM_CYICON);
    smallIcon_ = LoadStationIcon(SM_CXSMICON, SM_CYSMICON);
    windowClass.hIcon = icon_;
    windowClass.hIconSm = smallIcon_;
    ::RegisterClassExW(&windowClass);  // already there for a second window in one process
    WNDCLASSEXW roomClass = windowClass;
    roomClass.lpfnWndProc = &CStationWnd::TileRoomProc;
    roomClass.hIcon = nullptr;
    roomClass.hIconSm = nullptr;
    roomClass.lpszClassName = kTileRoomClass;
    ::RegisterClassExW(&roomClass);

    window_ = ::CreateWindowExW(WS_EX_APPWINDOW | WS_EX_CONTROLPARENT, kWindowClass, kTitle,
                                WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                                kOpenWidth, kOpenHeight, nullptr, nullptr,
                                ::GetModuleHandleW(nullptr), this);
    if (window_ == nullptr) return false;
    dpi_ = DpiOf(window_);
    // Opened in the middle of the work area, at most as large.
    const RECT area = WorkAreaOf(window_);
    const int width = std::min<int>(Px(kOpenWidth), area.right - area.left);
    const int height = std::min<int>(Px(kOpenHeight), area.bottom - area.top);
    ::SetWindowPos(window_, nullptr, area.left + (area.right - area.left - width) / 2,
                   area.top + (area.bottom - area.top - height) / 2, width, height,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    CreateControls();
    Layout();
    return true;
}

HWND CStationWnd::MakeControl(const wchar_t* windowClass, DWORD style, int id,
                              const wchar_t* text) {
    return ::CreateWindowExW(0, windowClass, text, WS_CHILD | style, 0, 0, 0, 0, window_,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                             ::GetModuleHandleW(nullptr), nullptr);
}

void CStationWnd::MakeFonts() {
    const std::wstring face = MessageFace();
    fonts_->normal = MakeFont(Px(15), false, face.c_str());
    fonts_->bold = MakeFont(Px(15), true, face.c_str());
    fonts_->name = MakeFont(Px(20), true, face.c_str());
    fonts_->mono = MakeFont(Px(13), false, L"Courier New");
    fonts_->tally = MakeFont(Px(28), true, face.c_str());
    fonts_->tallySmall = MakeFont(Px(20), false, face.c_str());
    fonts_->startButton = MakeFont(Px(22), true, face.c_str());
    fonts_->button = MakeFont(Px(16), true, face.c_str());
    tileFontScale_ = 0;  // the tiles' follow at the next layout
    const auto set = [this](int id, HFONT font) {
        ::SendDlgItemMessageW(window_, id, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    };
    for (int id : {IDC_PORTS_LABEL, IDC_FLASHING, IDC_RECORD, IDC_NOTES}) {
        set(id, fonts_->normal.get());
    }
    set(IDC_PORTS, fonts_->name.get());
    set(IDC_IMAGE_NAME, fonts_->name.get());
    set(IDC_IMAGE_SHA256, fonts_->mono.get());
    set(IDC_IMAGE_VERSION, fonts_->normal.get());
    set(IDC_PROBLEM, fonts_->bold.get());
    set(IDC_STOPPING, fonts_->bold.get());
    set(IDC_SCAN, fonts_->normal.get());
    set(IDC_SCAN_ANSWER, fonts_->bold.get());
    set(IDC_START, fonts_->startButton.get());
    for (int id : {IDC_CHOOSE_IMAGE, IDC_QUIT, IDC_STOP, IDC_QUIT_STATION}) {
        set(id, fonts_->button.get());
    }
    set(IDC_TALLY_PASSED, fonts_->tally.get());
    set(IDC_TALLY_FAILED, fonts_->tally.get());
    set(IDC_TALLY_PER_HOUR, fonts_->tallySmall.get());
    set(IDC_TALLY_RUNNING, fonts_->tallySmall.get());
}

void CStationWnd::MakeTileFonts(double scale) {
    if (scale == tileFontScale_) return;
    tileFontScale_ = scale;
    const std::wstring face = MessageFace();
    const auto pixels = [scale](int designed) {
        return static_cast<int>(std::lround(designed * scale));
    };
    fonts_->tilePort = MakeFont(pixels(CPortTile::kPortFont), true, face.c_str());
    fonts_->tileState = MakeFont(pixels(CPortTile::kStateFont), true, face.c_str());
    fonts_->tileDetail = MakeFont(pixels(CPortTile::kDetailFont), false, face.c_str());
    fonts_->tileMac = MakeFont(pixels(CPortTile::kMacFont), false, L"Courier New");
    fonts_->tileLast = MakeFont(pixels(CPortTile::kLastFont), false, face.c_str());
    fonts_->tileRetry = MakeFont(pixels(CPortTile::kRetryFont), true, face.c_str());
}

void CStationWnd::CreateControls() {
    const DWORD label = SS_LEFT | SS_NOPREFIX;
    const DWORD button = BS_PUSHBUTTON | WS_TABSTOP;
    choosing_ = {
        MakeControl(L"BUTTON", button, IDC_CHOOSE_IMAGE, L"Choose image..."),
        MakeControl(L"STATIC", label, IDC_IMAGE_NAME),
        MakeControl(L"STATIC", label, IDC_IMAGE_SHA256),
        MakeControl(L"STATIC", label, IDC_IMAGE_VERSION),
        MakeControl(L"STATIC", label, IDC_PORTS_LABEL, L"Ports to watch, one unit behind each"),
        MakeControl(WC_LISTVIEWW,
                    LVS_REPORT | LVS_NOCOLUMNHEADER | LVS_SINGLESEL | LVS_SHOWSELALWAYS |
                        WS_BORDER | WS_TABSTOP,
                    IDC_PORTS),
        MakeControl(L"STATIC", label, IDC_PROBLEM),
        MakeControl(L"BUTTON", button, IDC_START, L"Start"),
        MakeControl(L"BUTTON", button, IDC_QUIT, L"Quit"),
    };
    HWND ports = ::GetDlgItem(window_, IDC_PORTS);
    ListView_SetExtendedListViewStyle(ports, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
    LVCOLUMNW column{};
    column.mask = LVCF_WIDTH;
    column.cx = Px(400);
    ListView_InsertColumn(ports, 0, &column);

    station_ = {
        MakeControl(L"STATIC", label | SS_CENTERIMAGE, IDC_TALLY_PASSED),
        MakeControl(L"STATIC", label | SS_CENTERIMAGE, IDC_TALLY_FAILED),
        MakeControl(L"STATIC", label | SS_CENTERIMAGE, IDC_TALLY_PER_HOUR),
        MakeControl(L"STATIC", label | SS_CENTERIMAGE, IDC_TALLY_RUNNING),
        MakeControl(L"BUTTON", button, IDC_STOP, L"Stop"),
        MakeControl(L"BUTTON", button, IDC_QUIT_STATION, L"Quit"),
        MakeControl(L"STATIC", label, IDC_STOPPING),
        MakeControl(L"STATIC", label | SS_PATHELLIPSIS, IDC_FLASHING),
        MakeControl(L"STATIC", label | SS_PATHELLIPSIS, IDC_RECORD),
        MakeControl(L"STATIC", label, IDC_NOTES),
    };
    tileRoom_ = ::CreateWindowExW(WS_EX_CONTROLPARENT, kTileRoomClass, L"",
                                  WS_CHILD | WS_VSCROLL | WS_CLIPCHILDREN, 0, 0, 0, 0, window_,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_TILE_ROOM)),
                                  ::GetModuleHandleW(nullptr), nullptr);
    ::SetWindowLongPtrW(tileRoom_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    station_.push_back(tileRoom_);
    scanning_ = {
        ::CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_TABSTOP | ES_AUTOHSCROLL, 0,
                          0, 0, 0, window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_SCAN)),
                          ::GetModuleHandleW(nullptr), nullptr),
        MakeControl(L"STATIC", label, IDC_SCAN_ANSWER),
    };
    ::SendMessageW(scanning_.front(), EM_SETCUEBANNER, TRUE,
                   reinterpret_cast<LPARAM>(L"Scan the port's label, then the unit's serial"));
    MakeFonts();
}

void CStationWnd::Begin(bool start, int show) {
    if (console_.Run() != nullptr) {
        ShowStation();
    } else {
        ShowChoices();
        if (start) OnStart();
    }
    ::ShowWindow(window_, show);
    ::UpdateWindow(window_);
}

void CStationWnd::RunMessageLoop() {
    MSG message{};
    while (window_ != nullptr && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Tab moves between the controls, as in a dialog.
        if (window_ != nullptr && ::IsDialogMessageW(window_, &message)) continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

void CStationWnd::ShowPage(bool station) {
    stationShown_ = station;
    for (HWND control : choosing_) ::ShowWindow(control, station ? SW_HIDE : SW_SHOWNA);
    for (HWND control : station_) ::ShowWindow(control, station ? SW_SHOWNA : SW_HIDE);
    const bool scanning = station && console_.TakesSerials();
    for (HWND control : scanning_) ::ShowWindow(control, scanning ? SW_SHOWNA : SW_HIDE);
    if (scanning) ::SetFocus(scanning_.front());
    for (const auto& tile : tiles_) ::ShowWindow(tile->Window(), station ? SW_SHOWNA : SW_HIDE);
    Layout();
    ::InvalidateRect(window_, nullptr, TRUE);
}

void CStationWnd::ShowChoices() {
    ::SetWindowTextW(window_, kTitle);
    console_.RefreshPorts();  // an adapter plugged in since
    const sw::ImageChoice& image = console_.Image();
    SetTextIfChanged(::GetDlgItem(window_, IDC_IMAGE_NAME),
                     image.path.empty() ? "No image chosen" : image.name);
    SetTextIfChanged(::GetDlgItem(window_, IDC_IMAGE_SHA256),
                     image.sha256.empty() ? "" : "SHA-256 " + image.sha256);
    SetTextIfChanged(::GetDlgItem(window_, IDC_IMAGE_VERSION),
                     image.problem.empty() ? image.versionText : image.problem);

    HWND list = ::GetDlgItem(window_, IDC_PORTS);
    fillingPorts_ = true;
    ListView_DeleteAllItems(list);
    portsListed_ = console_.Ports();
    for (std::size_t at = 0; at < portsListed_.size(); ++at) {
        std::wstring text = zubrel::Utf16(portsListed_[at]);
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(at);
        item.pszText = text.data();
        const int index = ListView_InsertItem(list, &item);
        ListView_SetCheckState(list, index, console_.Ticked(portsListed_[at]) ? TRUE : FALSE);
    }
    fillingPorts_ = false;

    const std::string why = console_.StartProblem();
    ::EnableWindow(::GetDlgItem(window_, IDC_START), why.empty());
    SetTextIfChanged(::GetDlgItem(window_, IDC_PROBLEM),
                     console_.Problem().empty() ? why : console_.Problem());
    ShowPage(false);
}

void CStationWnd::OnPortTicked(int item, bool ticked) {
    if (fillingPorts_ || item < 0 || item >= static_cast<int>(portsListed_.size())) return;
    console_.SetTicked(portsListed_[static_cast<std::size_t>(item)], ticked);
    const std::string why = console_.StartProblem();
    ::EnableWindow(::GetDlgItem(window_, IDC_START), why.empty());
    SetTextIfChanged(::GetDlgItem(window_, IDC_PROBLEM), why);
}

void CStationWnd::OnChooseImage() {
    const std::vector<std::string> paths = chooser_.ChooseImageFiles(window_);
    if (paths.empty()) return;
    console_.ChooseImage(paths.back());
    ShowChoices();
}

void CStationWnd::OnStart() {
    if (!console_.Start()) {
        ShowChoices();
        return;
    }
    ShowStation();
}

void CStationWnd::ShowStation() {
    tiles_.clear();
    const zubrel::station::StationSnapshot snapshot = console_.Run()->Snapshot();
    for (std::size_t at = 0; at < snapshot.ports.size(); ++at) {
        tiles_.push_back(
            std::make_unique<CPortTile>(tileRoom_, static_cast<int>(at), snapshot.ports[at].port));
    }
    tilesTop_ = 0;
    SetTextIfChanged(::GetDlgItem(window_, IDC_RECORD), "Record: " + console_.Run()->RecordPath());
    const sw::ImageChoice& image = console_.Image();
    SetTextIfChanged(
        ::GetDlgItem(window_, IDC_FLASHING),
        "Image: " + image.name + "   SHA-256 " + image.sha256 + "   " + image.versionText);
    ::SetWindowTextW(window_, zubrel::Utf16("Zubrel32 Station - " + image.name).c_str());
    std::string notes;
    for (const std::string& note : console_.Run()->Notes()) {
        notes += (notes.empty() ? "" : "\r\n") + note;
    }
    SetTextIfChanged(::GetDlgItem(window_, IDC_NOTES), notes);
    ::EnableWindow(::GetDlgItem(window_, IDC_STOP), TRUE);
    GrowToFitTiles();
    ShowPage(true);
    ShowSnapshot();
    ::SetTimer(window_, kRedrawTimer, kRedrawMs, nullptr);
}

void CStationWnd::ShowSnapshot() {
    const zubrel::station::StationSnapshot snapshot = console_.Run()->Snapshot();
    for (const zubrel::station::PortSnapshot& port : snapshot.ports) {
        for (const auto& tile : tiles_) {
            if (tile->Port() == port.port) tile->Show(sw::DescribePort(port));
        }
    }
    const sw::TallyView tally = sw::DescribeTally(snapshot);
    SetTextIfChanged(::GetDlgItem(window_, IDC_TALLY_PASSED), tally.passed);
    SetTextIfChanged(::GetDlgItem(window_, IDC_TALLY_FAILED),
                     tally.passedEarlier.empty() ? tally.failed
                                                 : tally.failed + "   " + tally.passedEarlier);
    SetTextIfChanged(::GetDlgItem(window_, IDC_TALLY_PER_HOUR), tally.perHour);
    SetTextIfChanged(::GetDlgItem(window_, IDC_TALLY_RUNNING), tally.running);
    // Stopping outranks a warning: the operator asked for it.
    SetTextIfChanged(::GetDlgItem(window_, IDC_STOPPING),
                     tally.stopping.empty() ? tally.warning : tally.stopping);
    ::EnableWindow(::GetDlgItem(window_, IDC_STOP), !snapshot.stopping);
}

void CStationWnd::OnTick() {
    switch (console_.Poll()) {
        case sw::StationConsole::Tick::Running:
            ShowSnapshot();
            break;
        case sw::StationConsole::Tick::Ended:
            ::KillTimer(window_, kRedrawTimer);
            tiles_.clear();
            ShowChoices();
            break;
        case sw::StationConsole::Tick::Close:
            ::KillTimer(window_, kRedrawTimer);
            mayClose_ = true;
            ::DestroyWindow(window_);
            break;
        case sw::StationConsole::Tick::Idle:
            ::KillTimer(window_, kRedrawTimer);
            break;
    }
}

void CStationWnd::OnStop() { console_.Stop(); }

void CStationWnd::OnRetry(int tile) {
    if (console_.Run() == nullptr || tile < 0 || tile >= static_cast<int>(tiles_.size())) return;
    console_.Run()->Act(zubrel::station::StationAction::Retry(
        tiles_[static_cast<std::size_t>(tile)]->Port(), "window"));
    ShowSnapshot();
}

void CStationWnd::OnScanned() {
    HWND scan = ::GetDlgItem(window_, IDC_SCAN);
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(scan)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(scan, text.data(), static_cast<int>(text.size()))));
    ::SetWindowTextW(scan, L"");
    SetTextIfChanged(::GetDlgItem(window_, IDC_SCAN_ANSWER),
                     console_.Scanned(zubrel::Utf8(text.c_str())));
    if (console_.Run() != nullptr) ShowSnapshot();
}

void CStationWnd::OnClose() {
    if (mayClose_ || console_.RequestClose()) {
        ::DestroyWindow(window_);
        return;
    }
    // The timer closes the window once the running units have finished.
    ShowSnapshot();
}

void CStationWnd::GrowToFitTiles() {
    RECT client{};
    ::GetClientRect(window_, &client);
    const int roomWidth = client.right - 2 * Px(kMargin);
    const int roomHeight = client.bottom - Px(80) - Px(84) - 2 * Px(kMargin);
    const sw::TileDesign design{Px(CPortTile::kDesignWidth), Px(CPortTile::kDesignHeight),
                                Px(kGap)};
    if (sw::LayOutScaledTiles(static_cast<int>(tiles_.size()), roomWidth, roomHeight, design)
                .scale >= 1 ||
        ::IsZoomed(window_)) {
        return;
    }
    // Too small for the tiles as designed: the whole work area, where they are largest.
    const RECT area = WorkAreaOf(window_);
    ::SetWindowPos(window_, nullptr, area.left, area.top, area.right - area.left,
                   area.bottom - area.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void CStationWnd::Layout() {
    if (window_ == nullptr) return;
    RECT client{};
    ::GetClientRect(window_, &client);
    if (stationShown_) {
        LayOutStation(client.right, client.bottom);
    } else {
        LayOutChoosing(client.right, client.bottom);
    }
}

void CStationWnd::LayOutChoosing(int width, int height) {
    const int margin = Px(kMargin);
    const int inner = std::max(0, width - 2 * margin);
    const auto put = [this](int id, int x, int y, int w, int h) {
        ::MoveWindow(::GetDlgItem(window_, id), x, y, std::max(0, w), std::max(0, h), TRUE);
    };
    int y = margin;
    put(IDC_CHOOSE_IMAGE, margin, y, Px(200), Px(34));
    y += Px(42);
    put(IDC_IMAGE_NAME, margin, y, inner, Px(28));
    y += Px(30);
    put(IDC_IMAGE_SHA256, margin, y, inner, Px(20));
    y += Px(22);
    put(IDC_IMAGE_VERSION, margin, y, inner, Px(22));
    y += Px(30);
    put(IDC_PORTS_LABEL, margin, y, inner, Px(22));
    y += Px(24);
    const int buttonsTop = height - margin - Px(48);
    const int problemTop = buttonsTop - Px(kGap) - Px(44);
    put(IDC_PORTS, margin, y, inner, std::max(Px(40), problemTop - Px(kGap) - y));
    ListView_SetColumnWidth(::GetDlgItem(window_, IDC_PORTS), 0, LVSCW_AUTOSIZE_USEHEADER);
    put(IDC_PROBLEM, margin, problemTop, inner, Px(44));
    const int startWidth = (inner - Px(kGap)) * 3 / 4;
    put(IDC_START, margin, buttonsTop, startWidth, Px(48));
    put(IDC_QUIT, margin + startWidth + Px(kGap), buttonsTop, inner - startWidth - Px(kGap),
        Px(48));
}

void CStationWnd::LayOutStation(int width, int height) {
    const int margin = Px(kMargin);
    const int gap = Px(kGap);
    const int inner = std::max(0, width - 2 * margin);
    const auto put = [this](int id, int x, int y, int w, int h) {
        ::MoveWindow(::GetDlgItem(window_, id), x, y, std::max(0, w), std::max(0, h), TRUE);
    };
    // The tally's row: passed and failed large, then units per hour and the time running; Stop
    // and Quit at its end.
    const int rowHeight = Px(44);
    const int stopWidth = Px(110);
    const int quitWidth = Px(90);
    const int tallyWidth = std::max(0, inner - stopWidth - quitWidth - 2 * gap);
    int x = margin;
    const int shares[] = {22, 22, 28, 28};
    const int ids[] = {IDC_TALLY_PASSED, IDC_TALLY_FAILED, IDC_TALLY_PER_HOUR, IDC_TALLY_RUNNING};
    for (int at = 0; at < 4; ++at) {
        const int w = tallyWidth * shares[at] / 100;
        put(ids[at], x, margin, w, rowHeight);
        x += w;
    }
    put(IDC_STOP, margin + inner - stopWidth - quitWidth - gap, margin, stopWidth, rowHeight);
    put(IDC_QUIT_STATION, margin + inner - quitWidth, margin, quitWidth, rowHeight);
    // With serials the scan line and its answer share the row under the tally with Stopping.
    const int scanWidth = console_.TakesSerials() ? std::min(Px(280), inner / 3) : 0;
    const int answerWidth = console_.TakesSerials() ? std::min(Px(420), inner / 3) : 0;
    const int underTally = margin + rowHeight + Px(6);
    put(IDC_SCAN, margin, underTally, scanWidth, Px(24));
    put(IDC_SCAN_ANSWER, margin + scanWidth + gap, underTally, answerWidth, Px(24));
    const int stoppingLeft = margin + (scanWidth > 0 ? scanWidth + answerWidth + 2 * gap : 0);
    put(IDC_STOPPING, stoppingLeft, underTally, margin + inner - stoppingLeft, Px(24));

    // Below the tiles: the image, the record, the notes.
    const int roomTop = margin + Px(80);
    const int footer = Px(84);
    const int roomBottom = std::max(roomTop, height - margin - footer);
    put(IDC_FLASHING, margin, roomBottom + gap, inner, Px(20));
    put(IDC_RECORD, margin, roomBottom + gap + Px(20), inner, Px(20));
    put(IDC_NOTES, margin, roomBottom + gap + Px(40), inner, Px(36));

    // The tiles as large as the room lets them be, and no smaller than their smallest text
    // allows: then they scroll, and the scroll bar takes its width from the room.
    sw::TileDesign design{Px(CPortTile::kDesignWidth), Px(CPortTile::kDesignHeight), gap};
    design.smallestScale = CPortTile::kSmallestScale;
    const int roomHeight = roomBottom - roomTop;
    const int count = static_cast<int>(tiles_.size());
    grid_ = sw::LayOutScaledTiles(count, inner, roomHeight, design);
    if (grid_.Height() > roomHeight) {
        grid_ = sw::LayOutScaledTiles(count, inner - ::GetSystemMetrics(SM_CXVSCROLL), roomHeight,
                                      design);
    }
    ::MoveWindow(tileRoom_, margin, roomTop, inner, roomHeight, TRUE);
    SCROLLINFO scroll{};
    scroll.cbSize = sizeof scroll;
    scroll.fMask = SIF_RANGE | SIF_PAGE;
    scroll.nMax = grid_.Height() > roomHeight ? grid_.Height() - 1 : 0;
    scroll.nPage = static_cast<UINT>(roomHeight);
    ::SetScrollInfo(tileRoom_, SB_VERT, &scroll, TRUE);
    tilesTop_ = std::clamp(tilesTop_, 0, std::max(0, grid_.Height() - roomHeight));
    ::SetScrollPos(tileRoom_, SB_VERT, tilesTop_, TRUE);
    // The parts are designed at 96 dpi: the grid's scale is of the design at this dpi.
    tileScale_ = grid_.scale * dpi_ / 96.0;
    MakeTileFonts(tileScale_);
    PlaceTiles();
}

void CStationWnd::PlaceTiles() {
    for (std::size_t at = 0; at < tiles_.size(); ++at) {
        const int index = static_cast<int>(at);
        tiles_[at]->Place(grid_.Left(index), grid_.Top(index) - tilesTop_, grid_.tileWidth,
                          grid_.tileHeight, tileScale_, fonts_->Tiles());
    }
}

void CStationWnd::ScrollTilesTo(int top) {
    RECT room{};
    ::GetClientRect(tileRoom_, &room);
    top = std::clamp(top, 0, std::max(0, grid_.Height() - static_cast<int>(room.bottom)));
    if (top == tilesTop_) return;
    ::ScrollWindowEx(tileRoom_, 0, tilesTop_ - top, nullptr, nullptr, nullptr, nullptr,
                     SW_SCROLLCHILDREN | SW_INVALIDATE | SW_ERASE);
    tilesTop_ = top;
    ::SetScrollPos(tileRoom_, SB_VERT, tilesTop_, TRUE);
}

void CStationWnd::OnScroll(int request, int position) {
    RECT room{};
    ::GetClientRect(tileRoom_, &room);
    const int line = std::max(1, (grid_.tileHeight + grid_.gap) / 4);
    SCROLLINFO scroll{};
    scroll.cbSize = sizeof scroll;
    scroll.fMask = SIF_TRACKPOS;
    ::GetScrollInfo(tileRoom_, SB_VERT, &scroll);
    switch (request) {
        case SB_LINEUP:
            ScrollTilesTo(tilesTop_ - line);
            break;
        case SB_LINEDOWN:
            ScrollTilesTo(tilesTop_ + line);
            break;
        case SB_PAGEUP:
            ScrollTilesTo(tilesTop_ - room.bottom);
            break;
        case SB_PAGEDOWN:
            ScrollTilesTo(tilesTop_ + room.bottom);
            break;
        case SB_THUMBTRACK:
            ScrollTilesTo(scroll.nTrackPos);
            break;
        case SB_THUMBPOSITION:
            ScrollTilesTo(position);
            break;
        case SB_TOP:
            ScrollTilesTo(0);
            break;
        case SB_BOTTOM:
            ScrollTilesTo(grid_.Height());
            break;
        default:
            break;
    }
}

void CStationWnd::OnWheel(int delta) {
    // A notch moves the tiles by a third of a row, as a list scrolls three lines.
    ScrollTilesTo(tilesTop_ - ::MulDiv(delta, grid_.tileHeight + grid_.gap, 3 * WHEEL_DELTA));
}

LRESULT CALLBACK CStationWnd::TileRoomProc(HWND room, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CStationWnd*>(::GetWindowLongPtrW(room, GWLP_USERDATA));
    if (self != nullptr) {
        switch (message) {
            case WM_COMMAND:  // a tile's Retry, for the station window
                return ::SendMessageW(self->window_, message, wParam, lParam);
            case WM_VSCROLL:
                self->OnScroll(LOWORD(wParam), HIWORD(wParam));
                return 0;
            case WM_MOUSEWHEEL:
                self->OnWheel(GET_WHEEL_DELTA_WPARAM(wParam));
                return 0;
            default:
                break;
        }
    }
    return ::DefWindowProcW(room, message, wParam, lParam);
}

LRESULT CALLBACK CStationWnd::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self =
            static_cast<CStationWnd*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->window_ = window;
    }
    auto* self = reinterpret_cast<CStationWnd*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        self->window_ = nullptr;
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    return self->Handle(message, wParam, lParam);
}

LRESULT CStationWnd::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            if (HIWORD(wParam) != BN_CLICKED) break;
            // Enter in the scan line: IsDialogMessage sends IDOK, there being no default button.
            if (id == IDOK && ::GetFocus() == ::GetDlgItem(window_, IDC_SCAN)) {
                OnScanned();
            } else if (id >= IDC_FIRST_TILE) {
                OnRetry(id - IDC_FIRST_TILE);
            } else if (id == IDC_CHOOSE_IMAGE) {
                OnChooseImage();
            } else if (id == IDC_START) {
                OnStart();
            } else if (id == IDC_STOP) {
                OnStop();
            } else if (id == IDC_QUIT || id == IDC_QUIT_STATION) {
                OnClose();
            }
            return 0;
        }
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            if (header->idFrom == IDC_PORTS && header->code == LVN_ITEMCHANGED) {
                const auto* change = reinterpret_cast<const NMLISTVIEW*>(lParam);
                if ((change->uChanged & LVIF_STATE) != 0 &&
                    ((change->uNewState ^ change->uOldState) & LVIS_STATEIMAGEMASK) != 0) {
                    // State image 2 is the ticked box.
                    OnPortTicked(change->iItem, (change->uNewState & LVIS_STATEIMAGEMASK) ==
                                                    INDEXTOSTATEIMAGEMASK(2));
                }
            }
            return 0;
        }
        case WM_TIMER:
            if (wParam == kRedrawTimer) OnTick();
            return 0;
        case WM_SIZE:
            Layout();
            return 0;
        case WM_MOUSEWHEEL:
            if (stationShown_) OnWheel(GET_WHEEL_DELTA_WPARAM(wParam));
            return 0;
        case WM_GETMINMAXINFO: {
            auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
            limits->ptMinTrackSize = {Px(720), Px(480)};
            return 0;
        }
        case WM_DPICHANGED: {
            dpi_ = HIWORD(wParam);
            const auto* suggested = reinterpret_cast<const RECT*>(lParam);
            MakeFonts();
            ::SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                           suggested->right - suggested->left, suggested->bottom - suggested->top,
                           SWP_NOZORDER | SWP_NOACTIVATE);
            Layout();
            return 0;
        }
        case WM_CLOSE:
            OnClose();
            return 0;
        case WM_QUERYENDSESSION:
            // Logging off or shutting down: as closing, and held back until the units are done.
            if (console_.Run() == nullptr) return TRUE;
            console_.RequestClose();
            endingSessionHeld_ =
                ::ShutdownBlockReasonCreate(window_,
                                            L"Units are being flashed: the station closes once "
                                            L"they have finished") != FALSE;
            ShowSnapshot();
            return FALSE;
        case WM_DESTROY:
            ::KillTimer(window_, kRedrawTimer);
            if (endingSessionHeld_) ::ShutdownBlockReasonDestroy(window_);
            tiles_.clear();
            return 0;
        default:
            break;
    }
    return ::DefWindowProcW(window_, message, wParam, lParam);
}
