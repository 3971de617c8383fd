// How the station window's tiles share the room they have: every tile the same size, in as many
// columns as make them largest, none outside the room; what a tile holds is drawn at `scale`
// of its designed size, so that a tile shows all of it however many ports there are.
#pragma once

namespace zubrel::stationwindow {

// A tile as designed, at scale 1: its size and the gap between tiles, in pixels.
struct TileDesign {
    int width = 220;
    int height = 224;
    int gap = 8;
    // Tiles grow no further than this: one port on a large screen.
    double largestScale = 2.0;
};

struct TileGrid {
    int columns = 1;
    int rows = 1;
    int tileWidth = 0;
    int tileHeight = 0;
    int gap = 0;
    double scale = 0;  // of the tile's contents against the design; 0: no room at all

    // The top-left corner of tile `index`, row by row from the room's top left.
    int Left(int index) const { return index % columns * (tileWidth + gap); }
    int Top(int index) const { return index / columns * (tileHeight + gap); }
};

// The grid of `count` tiles (1 or more) in a room of `width` x `height` pixels.
TileGrid LayOutTiles(int count, int width, int height, const TileDesign& design = {});

}  // namespace zubrel::stationwindow
