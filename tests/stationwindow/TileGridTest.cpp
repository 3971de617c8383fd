// The tiles' grid and type: every count of ports from 1 to 32 on the screens a line has, tiles
// inside the room and apart, none smaller than the smallest the window allows on a 1366x768
// screen, and no type under the smallest size.
#include <gtest/gtest.h>

#include "stationwindow/TileGrid.h"

namespace {

using zubrel::stationwindow::kSmallestPointSize;
using zubrel::stationwindow::kSmallestTile;
using zubrel::stationwindow::LayOutTiles;
using zubrel::stationwindow::Rect;
using zubrel::stationwindow::Size;
using zubrel::stationwindow::TileGrid;
using zubrel::stationwindow::TileType;
using zubrel::stationwindow::TileTypeFor;

// The tiles' room in a 1366x768 screen's window: less the frame, the tally and the image's line.
constexpr Size kLineScreenRoom{1342, 659};
// The window's opening size, 1000x700, likewise.
constexpr Size kOpeningRoom{984, 617};

bool Overlap(const Rect& one, const Rect& other) {
    return one.x < other.x + other.width && other.x < one.x + one.width &&
           one.y < other.y + other.height && other.y < one.y + one.height;
}

struct GridCase {
    int ports;
    Size room;
    int columns;
    int rows;
};

class TileGridCaseTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(TileGridCaseTest, choosesTheGridThatLeavesTheTextTheMostRoom) {
    const GridCase& c = GetParam();
    const TileGrid grid = LayOutTiles(c.ports, c.room);
    EXPECT_EQ(grid.columns, c.columns);
    EXPECT_EQ(grid.rows, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Counts, TileGridCaseTest,
                         ::testing::Values(GridCase{1, kOpeningRoom, 1, 1},
                                           GridCase{4, kOpeningRoom, 2, 2},
                                           GridCase{8, kOpeningRoom, 4, 2},
                                           GridCase{24, kLineScreenRoom, 8, 3},
                                           GridCase{32, kLineScreenRoom, 8, 4},
                                           // A window made narrow and tall: a column of tiles.
                                           GridCase{4, Size{300, 1000}, 1, 4}));

TEST(TileGridTest, everyCountFitsTheRoomWithoutOverlapOrAnEmptyRow) {
    for (const Size room : {kOpeningRoom, kLineScreenRoom, Size{1900, 1000}, Size{600, 2000}}) {
        for (int ports = 1; ports <= 32; ++ports) {
            const TileGrid grid = LayOutTiles(ports, room);
            SCOPED_TRACE(std::to_string(ports) + " ports in " + std::to_string(room.width) + "x" +
                         std::to_string(room.height));
            ASSERT_GE(grid.columns * grid.rows, ports);
            EXPECT_LT((grid.rows - 1) * grid.columns, ports);
            for (int at = 0; at < ports; ++at) {
                const Rect tile = grid.TileAt(at);
                EXPECT_GE(tile.x, 0);
                EXPECT_GE(tile.y, 0);
                EXPECT_LE(tile.x + tile.width, room.width);
                EXPECT_LE(tile.y + tile.height, room.height);
                for (int other = 0; other < at; ++other) {
                    EXPECT_FALSE(Overlap(tile, grid.TileAt(other))) << at << " and " << other;
                }
            }
        }
    }
}

TEST(TileGridTest, upTo32PortsOnALineScreenNoTileIsSmallerThanTheSmallestAllowed) {
    for (int ports = 1; ports <= 32; ++ports) {
        const TileGrid grid = LayOutTiles(ports, kLineScreenRoom);
        EXPECT_GE(grid.tile.width, kSmallestTile.width) << ports;
        EXPECT_GE(grid.tile.height, kSmallestTile.height) << ports;
    }
}

TEST(TileGridTest, theTypeGrowsWithTheTileAndNeverGoesUnderTheSmallestSize) {
    const TileType smallest = TileTypeFor(kSmallestTile);
    EXPECT_EQ(smallest.text, kSmallestPointSize);
    EXPECT_EQ(smallest.small, kSmallestPointSize);
    EXPECT_EQ(TileTypeFor({10, 10}), smallest);
    TileType before = TileTypeFor({0, 0});
    for (int side = 0; side <= 400; side += 10) {
        const TileType type = TileTypeFor({side, side});
        for (const int points : {type.port, type.state, type.text, type.small, type.button}) {
            EXPECT_GE(points, kSmallestPointSize);
        }
        EXPECT_GE(type.text, before.text);
        EXPECT_GE(type.state, before.state);
        EXPECT_GT(type.state, type.text);  // the state word reads from a step away
        before = type;
    }
    EXPECT_EQ(TileTypeFor({300, 320}).text, 14);
}

// The Windows window's tiles: one design drawn at the scale the grid gives.
using zubrel::stationwindow::LayOutScaledTiles;
using zubrel::stationwindow::ScaledTileGrid;
using zubrel::stationwindow::TileDesign;

struct Room {
    int width;
    int height;
};

TEST(ScaledTileGrid, everyTileOfOneToThirtyTwoPortsLiesInsideTheRoomAndNoneOverlaps) {
    const TileDesign design;
    for (const Room room : {Room{300, 200}, Room{984, 560}, Room{1264, 840}, Room{1900, 950}}) {
        for (int count = 1; count <= 32; ++count) {
            SCOPED_TRACE(std::to_string(count) + " ports in " + std::to_string(room.width) + "x" +
                         std::to_string(room.height));
            const ScaledTileGrid grid = LayOutScaledTiles(count, room.width, room.height, design);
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

struct ScaledGridCase {
    int count;
    Room room;
    int columns;
    int rows;
};

class ScaledTileGridShapes : public ::testing::TestWithParam<ScaledGridCase> {};

TEST_P(ScaledTileGridShapes, takesTheShapeAStationScreenExpects) {
    const ScaledGridCase& c = GetParam();
    const ScaledTileGrid grid = LayOutScaledTiles(c.count, c.room.width, c.room.height);
    EXPECT_EQ(grid.columns, c.columns);
    EXPECT_EQ(grid.rows, c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Stations, ScaledTileGridShapes,
    ::testing::Values(ScaledGridCase{1, {984, 560}, 1, 1}, ScaledGridCase{2, {984, 560}, 2, 1},
                      ScaledGridCase{4, {984, 560}, 2, 2}, ScaledGridCase{4, {1400, 300}, 4, 1},
                      ScaledGridCase{4, {600, 560}, 2, 2}, ScaledGridCase{8, {984, 560}, 4, 2},
                      ScaledGridCase{32, {1900, 950}, 8, 4}, ScaledGridCase{5, {300, 2000}, 1, 5}));

TEST(ScaledTileGrid, oneTileOnALargeScreenGrowsNoFurtherThanItsLargestScale) {
    const ScaledTileGrid grid = LayOutScaledTiles(1, 1900, 950);
    EXPECT_EQ(grid.tileWidth, 1900);
    EXPECT_EQ(grid.tileHeight, 950);
    EXPECT_DOUBLE_EQ(grid.scale, TileDesign{}.largestScale);
}

// 32 ports in the room a 1366x768 screen leaves them: drawn to fit, their smallest text would be
// about 6 pixels; at their smallest scale they take as many columns as fit, and scroll down.
TEST(ScaledTileGrid, tilesThatWouldGoUnderTheSmallestScaleKeepItAndTakeMoreRowsThanTheRoomHolds) {
    TileDesign design;
    design.smallestScale = 1;
    const Room room{1342, 520};
    ASSERT_LT(LayOutScaledTiles(32, room.width, room.height).scale, 0.6);
    const ScaledTileGrid grid = LayOutScaledTiles(32, room.width, room.height, design);
    EXPECT_DOUBLE_EQ(grid.scale, 1);
    EXPECT_EQ(grid.columns, 5);
    EXPECT_EQ(grid.rows, 7);
    EXPECT_GE(grid.tileWidth, design.width);
    EXPECT_LE(grid.Left(grid.columns - 1) + grid.tileWidth, room.width);
    EXPECT_EQ(grid.tileHeight, design.height);
    EXPECT_GT(grid.Height(), room.height);
    EXPECT_EQ(grid.Top(31) + grid.tileHeight, grid.Height());
    // Where the tiles fit at their smallest scale or larger, the limit changes nothing.
    for (int count : {1, 4, 8}) {
        const ScaledTileGrid free = LayOutScaledTiles(count, room.width, room.height);
        const ScaledTileGrid kept = LayOutScaledTiles(count, room.width, room.height, design);
        EXPECT_EQ(kept.columns, free.columns);
        EXPECT_DOUBLE_EQ(kept.scale, free.scale);
        EXPECT_LE(kept.Height(), room.height);
    }
}

TEST(ScaledTileGrid, aRoomTooSmallForAnyTileGivesScaleZeroRatherThanANegativeSize) {
    const ScaledTileGrid grid = LayOutScaledTiles(32, 40, 30);
    EXPECT_GE(grid.tileWidth, 0);
    EXPECT_GE(grid.tileHeight, 0);
    EXPECT_EQ(grid.scale, 0);
}

}  // namespace
