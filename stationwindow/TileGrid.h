// How the station windows share their room among the ports' tiles: plain arithmetic in logical
// pixels (as the screen gives them) and points, so that a test checks any number of ports on any
// screen without one. The Qt window's tiles reflow their text and take their type from their
// size (LayOutTiles, TileTypeFor); the Windows window's are one design drawn at a scale
// (LayOutScaledTiles). Both try every column count.
#pragma once

namespace zubrel::stationwindow {

struct Size {
    int width = 0;
    int height = 0;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Between two tiles, across and down.
constexpr int kTileSpacing = 6;
// The smallest tile the window makes (32 of them fit a 1366x768 screen): at the smallest type
// it still holds the port, the state, a device's text or a refusal of about 100 characters,
// the link-layer address and Retry.
constexpr Size kSmallestTile{160, 150};
// From this size up a tile has its largest type.
constexpr Size kRoomiestTile{300, 320};
// What the window asks for each tile when it opens, screen permitting.
constexpr Size kOpeningTile{240, 240};

struct TileGrid {
    int columns = 1;
    int rows = 1;
    Size tile;  // every tile's room
    // Where tile `index` goes, row by row from the top left; tiles never overlap.
    Rect TileAt(int index) const;
};

// The grid for `ports` tiles in `available`: of the column counts whose tiles are at least as
// wide as kSmallestTile, the one that leaves each tile the most room for its wrapped text.
TileGrid LayOutTiles(int ports, Size available);

// The room `ports` tiles of `tile`'s size take in the grid LayOutTiles would choose in
// `available` (the screen's room).
Size RoomForTiles(int ports, Size tile, Size available);

// No text in a tile is set smaller than this (points).
constexpr int kSmallestPointSize = 9;

// The type of a tile, in points, and the frame that marks a failed one, in pixels.
struct TileType {
    int port = 0;    // the port's name, bold
    int state = 0;   // the state word, bold
    int text = 0;    // the device's text or the reason, and the link-layer address
    int small = 0;   // the last unit's time
    int button = 0;  // Retry, bold
    int failedFrame = 0;
    bool operator==(const TileType& other) const;
};

// The largest at kRoomiestTile and above, the smallest at kSmallestTile and below, in
// proportion between; never under kSmallestPointSize.
TileType TileTypeFor(Size tile);

// A tile as designed, at scale 1: its size and the gap between tiles, in pixels.
struct TileDesign {
    int width = 220;
    int height = 224;
    int gap = 8;
    // Tiles grow no further than this: one port on a large screen.
    double largestScale = 2.0;
    // And are drawn no smaller than this, where their smallest text would go under
    // kSmallestPointSize: then the grid is taller than the room, which scrolls. 0: no limit.
    double smallestScale = 0;
};

struct ScaledTileGrid {
    int columns = 1;
    int rows = 1;
    int tileWidth = 0;
    int tileHeight = 0;
    int gap = 0;
    double scale = 0;  // of the tile's contents against the design; 0: no room at all

    // The top-left corner of tile `index`, row by row from the room's top left.
    int Left(int index) const { return index % columns * (tileWidth + gap); }
    int Top(int index) const { return index / columns * (tileHeight + gap); }
    // From the first row's top to the last row's bottom: more than the room's height when the
    // tiles are at their smallest scale and do not fit.
    int Height() const { return rows * (tileHeight + gap) - gap; }
};

// The grid of `count` tiles (1 or more) of `design` in a room of `width` x `height` pixels: the
// column count that draws them largest; where that is under the design's smallest scale, as
// many columns as fit at that scale, and as many rows as they need.
ScaledTileGrid LayOutScaledTiles(int count, int width, int height, const TileDesign& design = {});

}  // namespace zubrel::stationwindow
