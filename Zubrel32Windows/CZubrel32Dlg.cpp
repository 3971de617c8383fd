// The main window. Each button calls the shared command; the window's own work is the system
// menu entry, the icon, the fields and the bar, and letting the window live while a command runs.
#include "CZubrel32Dlg.h"

#include <commctrl.h>

#include <algorithm>
#include <utility>

#include "CAboutDlg.h"
#include "CInputIP.h"
#include "FileChooser.h"
#include "mainwindow/ControlNumbers.h"
#include "platform/windows/Utf8.h"

namespace {

constexpr UINT kShownMessage = WM_APP + 1;
constexpr WPARAM kSystemCommandMask = 0xFFF0;

HICON LoadAppIcon(int widthMetric, int heightMetric) {
    return static_cast<HICON>(::LoadImageW(
        ::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
        ::GetSystemMetrics(widthMetric), ::GetSystemMetrics(heightMetric), LR_DEFAULTCOLOR));
}

}  // namespace

// Counts a handler that may pump messages, so that a Quit taken meanwhile waits for it: the
// window stays up until the running command has returned, then closes.
class CZubrel32Dlg::CommandScope {
public:
    explicit CommandScope(CZubrel32Dlg& dialog) : dialog_(dialog) { ++dialog_.runningCommands_; }
    ~CommandScope() {
        if (--dialog_.runningCommands_ == 0 && dialog_.quitPending_) {
            dialog_.quitPending_ = false;
            ::EndDialog(dialog_.window_, IDCANCEL);
        }
    }
    CommandScope(const CommandScope&) = delete;
    CommandScope& operator=(const CommandScope&) = delete;

private:
    CZubrel32Dlg& dialog_;
};

CZubrel32Dlg::CZubrel32Dlg(zubrel::image::ImageState& image,
                           zubrel::DatagramSocket& discoverySocket,
                           zubrel::StreamSocket& sessionSocket, FileChooser& chooser,
                           zubrel::DeviceLinkSettings settings)
    : commands_(*this, image, discoverySocket, sessionSocket, std::move(settings)),
      chooser_(chooser),
      icon_(LoadAppIcon(SM_CXICON, SM_CYICON)),
      smallIcon_(LoadAppIcon(SM_CXSMICON, SM_CYSMICON)) {}

CZubrel32Dlg::~CZubrel32Dlg() {
    if (icon_ != nullptr) ::DestroyIcon(icon_);
    if (smallIcon_ != nullptr) ::DestroyIcon(smallIcon_);
}

INT_PTR CZubrel32Dlg::DoModal() {
    const INT_PTR result =
        ::DialogBoxParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_ZUBREL32_DIALOG),
                          nullptr, &CZubrel32Dlg::DialogProc, reinterpret_cast<LPARAM>(this));
    window_ = nullptr;
    return result;
}

INT_PTR CALLBACK CZubrel32Dlg::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        ::SetWindowLongPtrW(window, DWLP_USER, lParam);
        reinterpret_cast<CZubrel32Dlg*>(lParam)->window_ = window;
    }
    auto* self = reinterpret_cast<CZubrel32Dlg*>(::GetWindowLongPtrW(window, DWLP_USER));
    return self == nullptr ? FALSE : self->Handle(message, wParam, lParam);
}

INT_PTR CZubrel32Dlg::Handle(UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
        case WM_INITDIALOG:
            return OnInitDialog();
        case WM_COMMAND:
            return OnCommand(LOWORD(wParam)) ? TRUE : FALSE;
        case WM_SYSCOMMAND:
            return OnSysCommand(wParam) ? TRUE : FALSE;
        case WM_PAINT:
            return OnPaint() ? TRUE : FALSE;
        case WM_QUERYDRAGICON:
            return reinterpret_cast<INT_PTR>(icon_);
        case kShownMessage:
            if (onShown_) {
                const auto callback = std::move(onShown_);
                onShown_ = nullptr;
                CommandScope scope(*this);
                callback(window_);
            }
            return TRUE;
        default:
            return FALSE;
    }
}

BOOL CZubrel32Dlg::OnInitDialog() {
    if (HMENU menu = ::GetSystemMenu(window_, FALSE)) {
        wchar_t text[64] = {};
        if (::LoadStringW(::GetModuleHandleW(nullptr), IDS_ABOUTBOX, text, 64) > 0) {
            ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            ::AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, text);
        }
    }
    ::SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    ::SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
    AddStatusTip();
    commands_.OnInitDialog();
    ::PostMessageW(window_, kShownMessage, 0, 0);
    // The focus goes to Load BIN, the first control with a tab stop, through the dialog manager,
    // which makes the focused button the one Enter presses; Program stays the default for the
    // fields.
    ::SendMessageW(window_, WM_NEXTDLGCTL,
                   reinterpret_cast<WPARAM>(::GetNextDlgTabItem(window_, nullptr, FALSE)), TRUE);
    return FALSE;
}

bool CZubrel32Dlg::OnCommand(int id) {
    switch (id) {
        case IDC_LOAD_BIN:
            OnLoadBin();
            return true;
        case IDC_IPADDRESS:
            OnIpAddress();
            return true;
        case IDOK:
            OnOK();
            return true;
        case IDC_ABOUT:
            OnAbout();
            return true;
        case IDCANCEL:
            OnCancel();
            return true;
        default:
            return false;
    }
}

bool CZubrel32Dlg::OnSysCommand(WPARAM command) {
    if ((command & kSystemCommandMask) != IDM_ABOUTBOX) return false;
    OnAbout();
    return true;
}

bool CZubrel32Dlg::OnPaint() {
    if (!::IsIconic(window_)) return false;
    PAINTSTRUCT paint{};
    HDC context = ::BeginPaint(window_, &paint);
    ::SendMessageW(window_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(context), 0);
    RECT client{};
    ::GetClientRect(window_, &client);
    const int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
    ::DrawIcon(context, x, y, icon_);
    ::EndPaint(window_, &paint);
    return true;
}

void CZubrel32Dlg::OnLoadBin() {
    CommandScope scope(*this);
    commands_.OnLoadBin([this] { return chooser_.ChooseImageFiles(window_); });
}

void CZubrel32Dlg::OnIpAddress() {
    CommandScope scope(*this);
    commands_.OnIpAddress([this](std::string& targetAddress) {
        CInputIP dialog(targetAddress);
        dialog.DoModal(window_);
    });
}

void CZubrel32Dlg::OnOK() {
    CommandScope scope(*this);
    commands_.OnOK();
}

void CZubrel32Dlg::OnAbout() {
    CommandScope scope(*this);
    CAboutDlg::DoModal(window_);
}

void CZubrel32Dlg::OnCancel() {
    // Ending the dialog hides it at once: while a command runs, that waits for its return.
    if (runningCommands_ > 0) {
        quitPending_ = true;
        return;
    }
    ::EndDialog(window_, IDCANCEL);
}

// The status line's texts may be longer than its fixed width ("Multiple devices detected, ..."):
// the field scrolls, and pointing at it shows the whole text. The tip is owned by the window and
// goes with it.
void CZubrel32Dlg::AddStatusTip() {
    statusTip_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                   WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                                   CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window_, nullptr,
                                   ::GetModuleHandleW(nullptr), nullptr);
    if (statusTip_ == nullptr) return;
    TTTOOLINFOW tool = StatusTool();
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.lpszText = const_cast<wchar_t*>(L"");
    ::SendMessageW(statusTip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    // One line however long: the longest status text fits a screen.
    ::SendMessageW(statusTip_, TTM_SETMAXTIPWIDTH, 0, 4096);
}

TTTOOLINFOW CZubrel32Dlg::StatusTool() const {
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = window_;
    tool.uId = reinterpret_cast<UINT_PTR>(::GetDlgItem(window_, IDC_STATUS));
    return tool;
}

void CZubrel32Dlg::SetFieldText(zubrel::WindowField field, const std::string& text) {
    const std::wstring wide = zubrel::Utf16(text);
    ::SetDlgItemTextW(window_, zubrel::FieldControl(field), wide.c_str());
    if (field == zubrel::WindowField::Status && statusTip_ != nullptr) {
        TTTOOLINFOW tool = StatusTool();
        tool.lpszText = const_cast<wchar_t*>(wide.c_str());
        ::SendMessageW(statusTip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
    }
}

void CZubrel32Dlg::SetProgressRange(std::int32_t lower, std::int32_t upper) {
    lower_ = lower;
    upper_ = upper;
    ::SendDlgItemMessageW(window_, IDC_PROGRESS1, PBM_SETRANGE32, static_cast<WPARAM>(lower),
                          static_cast<LPARAM>(upper));
}

void CZubrel32Dlg::SetProgressPos(std::int32_t position) {
    // The bar shows a position outside its range as the nearer bound.
    const std::int32_t shown =
        std::clamp(position, std::min(lower_, upper_), std::max(lower_, upper_));
    ::SendDlgItemMessageW(window_, IDC_PROGRESS1, PBM_SETPOS, static_cast<WPARAM>(shown), 0);
}

void CZubrel32Dlg::PumpPendingMessages() {
    // Messages go straight to their windows, without the dialog's keyboard interface: Tab,
    // Enter and Esc do not act on the window while a command runs; clicks do.
    ::UpdateWindow(window_);
    MSG message{};
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            ::PostQuitMessage(static_cast<int>(message.wParam));  // for the loop that owns it
            return;
        }
        ::DispatchMessageW(&message);
        ::TranslateMessage(&message);
    }
}

void CZubrel32Dlg::ServePaintRequests() {
    if (window_ == nullptr) return;
    MSG message{};
    while (::PeekMessageW(&message, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE)) {
        ::DispatchMessageW(&message);
    }
}
