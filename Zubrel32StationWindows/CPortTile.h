// One port's tile on Windows: a child window in its state's colour, with its name, the state in
// large words, the bar and block while flashing, the device's text, the unit's link-layer
// address, the last unit's time, and Retry when it failed. Everything it says is DescribePort's.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>

#include "stationwindow/StationTexts.h"

// The tiles' fonts at one scale; the station window owns them and hands them to every tile.
struct TileFonts {
    HFONT port = nullptr;
    HFONT state = nullptr;
    HFONT detail = nullptr;
    HFONT mac = nullptr;
    HFONT last = nullptr;
    HFONT retry = nullptr;
};

class CPortTile {
public:
    // A tile as designed, in pixels at 96 dpi: what TileGrid lays out.
    static constexpr int kDesignWidth = 220;
    static constexpr int kDesignHeight = 224;
    // The parts' font heights, in pixels at 96 dpi and scale 1.
    static constexpr int kPortFont = 18;
    static constexpr int kStateFont = 30;
    static constexpr int kDetailFont = 13;
    static constexpr int kMacFont = 13;
    static constexpr int kLastFont = 12;
    static constexpr int kRetryFont = 15;
    // The scale at which the smallest of them is 9 pt (12 pixels at 96 dpi), as the Windows
    // guide promises: the tiles are never drawn smaller.
    static constexpr double kSmallestScale =
        12.0 / std::min({kPortFont, kStateFont, kDetailFont, kMacFont, kLastFont, kRetryFont});

    // The tile of port `index` (from 0) in `parent`; its control number is IDC_FIRST_TILE + index.
    CPortTile(HWND parent, int index, const std::string& port);
    ~CPortTile();
    CPortTile(const CPortTile&) = delete;
    CPortTile& operator=(const CPortTile&) = delete;

    HWND Window() const { return window_; }
    const std::string& Port() const { return port_; }

    // Puts the tile at (x, y) in its parent, `width` x `height` pixels, its parts drawn at
    // `scale` pixels per designed pixel, in `fonts` (made at that scale).
    void Place(int x, int y, int width, int height, double scale, const TileFonts& fonts);
    // Redraws only what changed since the last view.
    void Show(const zubrel::stationwindow::TileView& view);

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void PaintBackground(HDC context) const;
    int FrameWidth() const;

    std::string port_;
    HWND window_ = nullptr;
    HWND name_ = nullptr;
    HWND state_ = nullptr;
    HWND detail_ = nullptr;
    HWND mac_ = nullptr;
    HWND last_ = nullptr;
    HWND bar_ = nullptr;
    HWND retry_ = nullptr;
    HBRUSH background_ = nullptr;
    double scale_ = 1;
    zubrel::stationwindow::TileView shown_;
    bool drawn_ = false;
};
