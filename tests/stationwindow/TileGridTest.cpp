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

}  // namespace
