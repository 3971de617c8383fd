// The tiles' grid and type.
#include "stationwindow/TileGrid.h"

#include <algorithm>
#include <cmath>

namespace zubrel::stationwindow {

namespace {

// What a tile takes whatever its text, at the smallest type: frame and margins across; the
// port, the state, the link-layer address, the last unit and Retry down. The rest is the text's.
constexpr int kFixedWidth = 24;
constexpr int kFixedHeight = 100;

int Share(int room, int count, int gap = kTileSpacing) {
    return std::max(0, (room - (count - 1) * gap) / count);
}

// Calls `consider` with each column count for `count` tiles and its rows, leaving out the
// counts that only narrow the tiles (as many rows as with a column fewer).
template <typename Consider>
void ForEachColumnCount(int count, Consider consider) {
    for (int columns = 1; columns <= count; ++columns) {
        const int rows = (count + columns - 1) / columns;
        if (columns > 1 && (count + columns - 2) / (columns - 1) == rows) continue;
        if (!consider(columns, rows)) break;
    }
}

int Between(int smallest, int largest, double at) {
    return smallest + static_cast<int>(std::lround((largest - smallest) * at));
}

double Fraction(int value, int low, int high) {
    return std::clamp(static_cast<double>(value - low) / (high - low), 0.0, 1.0);
}

}  // namespace

Rect TileGrid::TileAt(int index) const {
    return {index % columns * (tile.width + kTileSpacing),
            index / columns * (tile.height + kTileSpacing), tile.width, tile.height};
}

TileGrid LayOutTiles(int ports, Size available) {
    ports = std::max(1, ports);
    TileGrid best;
    double bestShare = -1;
    ForEachColumnCount(ports, [&](int columns, int rows) {
        const Size tile{Share(available.width, columns), Share(available.height, rows)};
        if (columns > 1 && tile.width < kSmallestTile.width) return false;
        // The room left for the text, against an opening tile's, the scarcer side deciding: a
        // tall narrow tile wraps its text into many short lines and its state word gets cramped.
        const double share = std::min(
            static_cast<double>(tile.width - kFixedWidth) / (kOpeningTile.width - kFixedWidth),
            static_cast<double>(tile.height - kFixedHeight) / (kOpeningTile.height - kFixedHeight));
        if (share > bestShare) {
            best = {columns, rows, tile};
            bestShare = share;
        }
        return true;
    });
    return best;
}

ScaledTileGrid LayOutScaledTiles(int count, int width, int height, const TileDesign& design) {
    ScaledTileGrid best;
    best.gap = design.gap;
    ForEachColumnCount(std::max(count, 1), [&](int columns, int rows) {
        ScaledTileGrid grid;
        grid.columns = columns;
        grid.rows = rows;
        grid.gap = design.gap;
        grid.tileWidth = Share(width, columns, design.gap);
        grid.tileHeight = Share(height, rows, design.gap);
        grid.scale =
            std::min({static_cast<double>(grid.tileWidth) / design.width,
                      static_cast<double>(grid.tileHeight) / design.height, design.largestScale});
        if (columns == 1 || grid.scale > best.scale) best = grid;
        return true;
    });
    if (best.scale >= design.smallestScale) return best;
    const int smallestWidth = static_cast<int>(std::ceil(design.width * design.smallestScale));
    const int smallestHeight = static_cast<int>(std::ceil(design.height * design.smallestScale));
    const int tiles = std::max(count, 1);
    best.columns = std::clamp((width + design.gap) / (smallestWidth + design.gap), 1, tiles);
    best.rows = (tiles + best.columns - 1) / best.columns;
    best.columns = (tiles + best.rows - 1) / best.rows;  // no row fuller than it need be
    best.tileWidth = std::max(smallestWidth, Share(width, best.columns, design.gap));
    best.tileHeight = smallestHeight;
    best.scale = design.smallestScale;
    return best;
}

Size RoomForTiles(int ports, Size tile, Size available) {
    const TileGrid grid = LayOutTiles(ports, available);
    return {grid.columns * tile.width + (grid.columns - 1) * kTileSpacing,
            grid.rows * tile.height + (grid.rows - 1) * kTileSpacing};
}

bool TileType::operator==(const TileType& other) const {
    return port == other.port && state == other.state && text == other.text &&
           small == other.small && button == other.button && failedFrame == other.failedFrame;
}

TileType TileTypeFor(Size tile) {
    const double at = std::min(Fraction(tile.width, kSmallestTile.width, kRoomiestTile.width),
                               Fraction(tile.height, kSmallestTile.height, kRoomiestTile.height));
    TileType type;
    type.port = Between(10, 20, at);
    type.state = Between(14, 30, at);
    type.text = Between(kSmallestPointSize, 14, at);
    type.small = Between(kSmallestPointSize, 12, at);
    type.button = Between(10, 16, at);
    type.failedFrame = Between(4, 8, at);
    return type;
}

}  // namespace zubrel::stationwindow
