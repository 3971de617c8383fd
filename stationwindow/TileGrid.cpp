// The tile grid: each column count is tried, and the one whose tiles can be drawn largest wins.
#include "stationwindow/TileGrid.h"

#include <algorithm>

namespace zubrel::stationwindow {

TileGrid LayOutTiles(int count, int width, int height, const TileDesign& design) {
    count = std::max(count, 1);
    TileGrid best;
    best.gap = design.gap;
    for (int columns = 1; columns <= count; ++columns) {
        const int rows = (count + columns - 1) / columns;
        // As many rows as with a column fewer: narrower tiles, never better.
        if (columns > 1 && (count + columns - 2) / (columns - 1) == rows) continue;
        TileGrid grid;
        grid.columns = columns;
        grid.rows = rows;
        grid.gap = design.gap;
        grid.tileWidth = std::max(0, (width - (columns - 1) * design.gap) / columns);
        grid.tileHeight = std::max(0, (height - (rows - 1) * design.gap) / rows);
        grid.scale =
            std::min({static_cast<double>(grid.tileWidth) / design.width,
                      static_cast<double>(grid.tileHeight) / design.height, design.largestScale});
        if (columns == 1 || grid.scale > best.scale) best = grid;
    }
    return best;
}

}  // namespace zubrel::stationwindow
