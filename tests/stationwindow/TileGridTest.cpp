// The tiles' grid: from 1 to 32 ports in rooms from a small window to a large screen, every tile
// inside the room and none over another, in the column count that draws them largest.
#include <gtest/gtest.h>

#include "stationwindow/TileGrid.h"

namespace {

using zubrel::stationwindow::LayOutTiles;
using zubrel::stationwindow::TileDesign;
using zubrel::stationwindow::TileGrid;

struct Room {
    int width;
    int height;
};

TEST(TileGrid, everyTileOfOneToThirtyTwoPortsLiesInsideTheRoomAndNoneOverlaps) {
    const TileDesign design;
    for (const Room room : {Room{300, 200}, Room{984, 560}, Room{1264, 840}, Room{1900, 950}}) {
        for (int count = 1; count <= 32; ++count) {
            SCOPED_TRACE(std::to_string(count) + " ports in " + std::to_string(room.width) + "x" +
                         std::to_string(room.height));
            const TileGrid grid = LayOutTiles(count, room.width, room.height, design);
            ASSERT_GE(grid.columns * grid.rows, count);
            EXPECT_LT(grid.columns * (grid.rows - 1), count) << "a row is left empty";
            const int last = count - 1;
            EXPECT_LE(grid.Left(grid.columns - 1) + grid.tileWidth, room.width);
            EXPECT_LE(grid.Top(last) + grid.tileHeight, room.height);
            EXPECT_GE(grid.Left(1 % grid.columns), grid.Left(0));
            if (grid.columns > 1) EXPECT_GE(grid.Left(1), grid.tileWidth + design.gap);
            if (grid.rows > 1) EXPECT_GE(grid.Top(grid.columns), grid.tileHeight + design.gap);
            // What the tile holds fits it at the grid's scale.
            EXPECT_LE(grid.scale * design.width, grid.tileWidth + 1e-9);
            EXPECT_LE(grid.scale * design.height, grid.tileHeight + 1e-9);
            EXPECT_GT(grid.scale, 0);
            EXPECT_LE(grid.scale, design.largestScale);
            // No other column count draws the tiles larger.
            for (int columns = 1; columns <= count; ++columns) {
                const int rows = (count + columns - 1) / columns;
                const double scale = std::min(
                    {double((room.width - (columns - 1) * design.gap) / columns) / design.width,
                     double((room.height - (rows - 1) * design.gap) / rows) / design.height,
                     design.largestScale});
                EXPECT_LE(scale, grid.scale + 1e-9) << columns << " columns";
            }
        }
    }
}

struct GridCase {
    int count;
    Room room;
    int columns;
    int rows;
};

class TileGridShapes : public ::testing::TestWithParam<GridCase> {};

TEST_P(TileGridShapes, takesTheShapeAStationScreenExpects) {
    const GridCase& c = GetParam();
    const TileGrid grid = LayOutTiles(c.count, c.room.width, c.room.height);
    EXPECT_EQ(grid.columns, c.columns);
    EXPECT_EQ(grid.rows, c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Stations, TileGridShapes,
    ::testing::Values(GridCase{1, {984, 560}, 1, 1}, GridCase{2, {984, 560}, 2, 1},
                      GridCase{4, {984, 560}, 2, 2}, GridCase{4, {1400, 300}, 4, 1},
                      GridCase{4, {600, 560}, 2, 2}, GridCase{8, {984, 560}, 4, 2},
                      GridCase{32, {1900, 950}, 8, 4}, GridCase{5, {300, 2000}, 1, 5}));

TEST(TileGrid, oneTileOnALargeScreenGrowsNoFurtherThanItsLargestScale) {
    const TileGrid grid = LayOutTiles(1, 1900, 950);
    EXPECT_EQ(grid.tileWidth, 1900);
    EXPECT_EQ(grid.tileHeight, 950);
    EXPECT_DOUBLE_EQ(grid.scale, TileDesign{}.largestScale);
}

TEST(TileGrid, aRoomTooSmallForAnyTileGivesScaleZeroRatherThanANegativeSize) {
    const TileGrid grid = LayOutTiles(32, 40, 30);
    EXPECT_GE(grid.tileWidth, 0);
    EXPECT_GE(grid.tileHeight, 0);
    EXPECT_EQ(grid.scale, 0);
}

}  // namespace
