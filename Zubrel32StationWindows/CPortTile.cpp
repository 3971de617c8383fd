// The tile's controls and its colours. The parts sit where the design puts them, scaled, and
// centred in whatever room the grid gives the tile.
#include "CPortTile.h"

#include <commctrl.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "StationControlNumbers.h"
#include "platform/windows/Utf8.h"

namespace {

using zubrel::stationwindow::ColourRole;

constexpr wchar_t kTileClass[] = L"Zubrel32Tile";

// A part's place in the design: left, top, width (0: the tile's inner width), height.
struct PartPlace {
    int left;
    int top;
    int width;
    int height;
};
constexpr int kMargin = 10;
constexpr PartPlace kNamePlace{kMargin, 10, 0, 22};
constexpr PartPlace kStatePlace{kMargin, 32, 0, 36};
constexpr PartPlace kBarPlace{14, 70, 0, 14};
constexpr PartPlace kDetailPlace{kMargin, 88, 0, 64};  // four lines
constexpr PartPlace kMacPlace{kMargin, 154, 0, 17};
constexpr PartPlace kLastPlace{kMargin, 171, 0, 16};
// Its width is fixed, so Place scales it and centres it with the design: 60 + 100 + 60 is the
// designed 220. Parts with width 0 stretch with the tile instead.
constexpr PartPlace kRetryPlace{60, 190, 100, 26};

// A COLORREF holds red in its lowest byte, so 0x112233 has to become 0x332211; passed as it is,
// red and blue would be swapped.
COLORREF Colour(std::uint32_t rgb) { return RGB(rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF); }

// The class is registered once for all tiles. If that fails, the flag stays false and the next
// tile tries again. No background brush is given, as the tile erases itself.
void RegisterTileClass() {
    static bool registered = false;
    if (registered) return;
    WNDCLASSEXW tileClass{};
    tileClass.cbSize = sizeof tileClass;
    tileClass.lpfnWndProc = DefWindowProcW;  // replaced per tile once it is made
    tileClass.hInstance = ::GetModuleHandleW(nullptr);
    tileClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    tileClass.lpszClassName = kTileClass;
    registered = ::RegisterClassExW(&tileClass) != 0;
}

// Parts are made with no size and stay invisible in effect until Place gives them one. For a child
// window the menu argument carries the control number.
HWND MakePart(HWND tile, const wchar_t* windowClass, DWORD style, int id,
              const wchar_t* text = L"") {
    return ::CreateWindowExW(0, windowClass, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, tile,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                             ::GetModuleHandleW(nullptr), nullptr);
}

// Setting a text repaints the control even when it is the same, which would flicker on frequent
// redraws, so the shown text is read back and compared. The extra character is for the terminating
// null.
void SetTextIfChanged(HWND control, const std::string& text) {
    const std::wstring wide = zubrel::Utf16(text);
    std::vector<wchar_t> shown(static_cast<std::size_t>(::GetWindowTextLengthW(control)) + 1);
    ::GetWindowTextW(control, shown.data(), static_cast<int>(shown.size()));
    if (wide != shown.data()) ::SetWindowTextW(control, wide.c_str());
}

}  // namespace

// The object's address is stored in the window before WindowProc takes over, so the procedure can
// find it. The parts must exist before the closing Show, which fills them and, as nothing was
// drawn yet, also makes the background brush.
CPortTile::CPortTile(HWND parent, int index, const std::string& port) : port_(port) {
    RegisterTileClass();
    window_ = ::CreateWindowExW(
        0, kTileClass, zubrel::Utf16(port).c_str(), WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0,
        0, 0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_FIRST_TILE + index)),
        ::GetModuleHandleW(nullptr), nullptr);
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ::SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CPortTile::WindowProc));
    const DWORD text = SS_CENTER | SS_NOPREFIX;
    name_ = MakePart(window_, L"STATIC", text, IDC_TILE_PORT, zubrel::Utf16(port).c_str());
    state_ = MakePart(window_, L"STATIC", text, IDC_TILE_STATE);
    detail_ = MakePart(window_, L"STATIC", text, IDC_TILE_DETAIL);
    mac_ = MakePart(window_, L"STATIC", text, IDC_TILE_MAC);
    last_ = MakePart(window_, L"STATIC", text, IDC_TILE_LAST);
    bar_ = MakePart(window_, PROGRESS_CLASSW, 0, IDC_TILE_BAR);
    ::SendMessageW(bar_, PBM_SETRANGE32, 0, 100);
    retry_ = MakePart(window_, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, IDC_TILE_RETRY, L"Retry");
    zubrel::station::PortSnapshot waiting;
    waiting.port = port;
    Show(zubrel::stationwindow::DescribePort(waiting));
}

// The address is cleared first: DestroyWindow sends messages while it runs, and they then go to
// the default procedure and not to an object being destroyed. The parts go with their parent
// window. The brush is deleted last, when no control can ask for it.
CPortTile::~CPortTile() {
    if (window_ != nullptr) {
        ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        ::DestroyWindow(window_);
    }
    if (background_ != nullptr) ::DeleteObject(background_);
}

// At scale 1.5 a failed tile's frame is 12 pixels and another's 3. The lower bound keeps a frame
// visible however small the scale.
int CPortTile::FrameWidth() const {
    // A failed tile also has a thick frame: one more sign that needs no colour at all.
    const int designed = shown_.role == ColourRole::Failed ? 8 : 2;
    return std::max(1, static_cast<int>(std::lround(designed * scale_)));
}

void CPortTile::Place(int x, int y, int width, int height, double scale, const TileFonts& fonts) {
    // Set before the window moves, since the repaint a move brings takes the frame's width from
    // it.
    scale_ = scale;
    ::MoveWindow(window_, x, y, width, height, TRUE);
    const auto scaled = [scale](int designed) {
        return static_cast<int>(std::lround(designed * scale));
    };
    // The design is centred in the tile; the texts take the tile's whole inner width.
    const int left = (width - scaled(kDesignWidth)) / 2;
    const int top = (height - scaled(kDesignHeight)) / 2;
    const auto put = [&](HWND part, const PartPlace& place, HFONT font) {
        const int inset = scaled(place.left);
        // In that tile the name starts at its own inset of 10 and is 280 wide, while Retry starts
        // at 40 + 60 = 100 and stays 100 wide. Both are centred on 150.
        const int partLeft = place.width == 0 ? inset : left + inset;
        const int partWidth = place.width == 0 ? width - 2 * inset : scaled(place.width);
        ::MoveWindow(part, partLeft, top + scaled(place.top), partWidth, scaled(place.height),
                     TRUE);
        // WM_SETFONT hands over the handle, not its ownership: the fonts must outlive their use by
        // the parts. The bar has no text and passes null.
        if (font != nullptr) ::SendMessageW(part, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    };
    put(name_, kNamePlace, fonts.port);
    put(state_, kStatePlace, fonts.state);
    put(bar_, kBarPlace, nullptr);
    put(detail_, kDetailPlace, fonts.detail);
    put(mac_, kMacPlace, fonts.mac);
    put(last_, kLastPlace, fonts.last);
    put(retry_, kRetryPlace, fonts.retry);
    ::RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// The role is compared before shown_ is replaced, and shown_ is replaced before any control is
// touched, because the repaints that follow read their colours from it through Handle.
void CPortTile::Show(const zubrel::stationwindow::TileView& view) {
    if (drawn_ && view == shown_) return;
    const bool recolour = !drawn_ || view.role != shown_.role;
    shown_ = view;
    drawn_ = true;
    if (recolour) {
        // The new brush is made before the texts change: a control that repaints asks for
        // background_ and must not get the deleted one.
        if (background_ != nullptr) ::DeleteObject(background_);
        background_ =
            ::CreateSolidBrush(Colour(zubrel::stationwindow::ColoursOf(view.role).background));
    }
    SetTextIfChanged(state_, view.state);
    SetTextIfChanged(detail_, view.detail);
    // The serial beside the unit's address: the two name the unit.
    SetTextIfChanged(mac_, view.serial.empty() ? view.mac
                           : view.mac.empty()  ? view.serial
                                               : view.mac + "  " + view.serial);
    SetTextIfChanged(last_, view.lastUnit);
    // Hidden, the bar and Retry keep their room: a tile does not jump as its unit changes.
    ::ShowWindow(bar_, view.percent >= 0 ? SW_SHOWNA : SW_HIDE);
    // A negative percent leaves the hidden bar at its old position; 0 is a value to show.
    if (view.percent >= 0) ::SendMessageW(bar_, PBM_SETPOS, static_cast<WPARAM>(view.percent), 0);
    ::ShowWindow(retry_, view.canRetry ? SW_SHOWNA : SW_HIDE);
    // Every part takes the new colour, those whose text stayed the same too.
    if (recolour) {
        ::RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
    }
}

// Fills the whole area with the text colour, then all but the border with the background, so the
// frame is what the second fill leaves. A 2 pixel frame on 220 x 224 leaves 216 x 220 inside.
// WS_CLIPCHILDREN keeps both fills off the parts.
void CPortTile::PaintBackground(HDC context) const {
    RECT area{};
    ::GetClientRect(window_, &area);
    const auto colours = zubrel::stationwindow::ColoursOf(shown_.role);
    HBRUSH frame = ::CreateSolidBrush(Colour(colours.text));
    ::FillRect(context, &area, frame);
    ::DeleteObject(frame);
    const int width = FrameWidth();
    ::InflateRect(&area, -width, -width);
    ::FillRect(context, &area, background_);
}

// Windows calls a plain function, so the object is fetched from the window. It is null once the
// destructor has cleared it.
LRESULT CALLBACK CPortTile::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CPortTile*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    return self->Handle(message, wParam, lParam);
}

LRESULT CPortTile::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_ERASEBKGND:
            PaintBackground(reinterpret_cast<HDC>(wParam));
            // Nonzero says the background is done, so the default erasing does not follow.
            return 1;
        case WM_CTLCOLORSTATIC:
        // The parts ask their parent for colours before they draw. The text's background colour
        // and the returned brush must match, or the letters would stand in boxes of another shade.
        // The brush stays the tile's; the control only borrows it.
        case WM_CTLCOLORBTN: {
            const auto colours = zubrel::stationwindow::ColoursOf(shown_.role);
            HDC context = reinterpret_cast<HDC>(wParam);
            ::SetTextColor(context, Colour(colours.text));
            ::SetBkColor(context, Colour(colours.background));
            return reinterpret_cast<LRESULT>(background_);
        }
        case WM_COMMAND:
            // Retry, as a click on the tile itself: the station window knows the tile by its
            // number.
            if (LOWORD(wParam) == IDC_TILE_RETRY && HIWORD(wParam) == BN_CLICKED) {
                ::SendMessageW(::GetParent(window_), WM_COMMAND,
                               MAKEWPARAM(::GetDlgCtrlID(window_), BN_CLICKED),
                               reinterpret_cast<LPARAM>(window_));
                return 0;
            }
            // Other notifications from the parts get the default handling and do not reach the
            // station window as a Retry.
            break;
        default:
            break;
    }
    return ::DefWindowProcW(window_, message, wParam, lParam);
}
