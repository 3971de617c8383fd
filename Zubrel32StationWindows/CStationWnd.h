// The station window on Windows: the choosing (image, ports, Start) and the station (a tile per
// port, the tally, the record's path, Stop). It draws what StationConsole holds, routes clicks
// to it, and asks no question while units are flashing; closing it lets the running units
// finish first, and so does logging off or shutting down, which it holds back meanwhile.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "CPortTile.h"
#include "stationwindow/StationConsole.h"
#include "stationwindow/TileGrid.h"

class FileChooser;

class CStationWnd {
public:
    CStationWnd(zubrel::stationwindow::StationConsole& console, FileChooser& chooser);
    ~CStationWnd();
    CStationWnd(const CStationWnd&) = delete;
    CStationWnd& operator=(const CStationWnd&) = delete;

    // Makes the window, hidden; false when Windows would not.
    bool Create();
    // Draws the station when the console runs one already, else the choices it began with,
    // starting the station when `start` says so; then shows the window.
    void Begin(bool start, int show = SW_SHOWNORMAL);
    // Takes messages until the window has gone.
    void RunMessageLoop();

    HWND Window() const { return window_; }
    const zubrel::stationwindow::ScaledTileGrid& Grid() const { return grid_; }
    const std::vector<std::unique_ptr<CPortTile>>& Tiles() const { return tiles_; }
    // The child window that holds the tiles and scrolls them.
    HWND TileRoom() const { return tileRoom_; }

    // The redraw timer's interval: at most ten redraws a second, from the engine's snapshot.
    static constexpr UINT kRedrawMs = 100;
    static constexpr UINT_PTR kRedrawTimer = 1;

private:
    struct Fonts;

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK TileRoomProc(HWND room, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void CreateControls();
    HWND MakeControl(const wchar_t* windowClass, DWORD style, int id, const wchar_t* text = L"");
    void MakeFonts();
    void MakeTileFonts(double scale);
    int Px(int designed) const;

    void ShowChoices();
    void ShowStation();
    void ShowSnapshot();
    void ShowPage(bool station);
    void Layout();
    void LayOutChoosing(int width, int height);
    void LayOutStation(int width, int height);
    void GrowToFitTiles();
    void PlaceTiles();
    void ScrollTilesTo(int top);
    void OnScroll(int request, int position);
    void OnWheel(int delta);

    void OnChooseImage();
    void OnStart();
    void OnStop();
    void OnRetry(int tile);
    // Enter in the scan line: a port's label or a serial, as a scanner types them.
    void OnScanned();
    void OnTick();
    void OnClose();
    void OnPortTicked(int item, bool ticked);

    zubrel::stationwindow::StationConsole& console_;
    FileChooser& chooser_;
    HWND window_ = nullptr;
    HICON icon_ = nullptr;
    HICON smallIcon_ = nullptr;
    int dpi_ = 96;
    std::unique_ptr<Fonts> fonts_;
    double tileFontScale_ = 0;

    std::vector<HWND> choosing_;
    std::vector<HWND> station_;
    std::vector<HWND> scanning_;  // the scan line and its answer, shown when serials are taken
    std::vector<std::string> portsListed_;  // the ports list's items, in order
    bool fillingPorts_ = false;
    bool stationShown_ = false;
    HWND tileRoom_ = nullptr;
    std::vector<std::unique_ptr<CPortTile>> tiles_;
    zubrel::stationwindow::ScaledTileGrid grid_;
    double tileScale_ = 1;  // the grid's, at this dpi
    int tilesTop_ = 0;      // how far the tiles are scrolled up, in pixels
    bool mayClose_ = false;
    bool endingSessionHeld_ = false;
};
