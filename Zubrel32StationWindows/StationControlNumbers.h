// The numbers of the Windows station window's controls, which its resource script, the window,
// and the tests that read it from another process share. Plain #defines, as the resource
// compiler reads them; no Windows header needed.
#pragma once

#define IDR_STATION 128

// The choosing.
#define IDC_CHOOSE_IMAGE 100
#define IDC_IMAGE_NAME 101
#define IDC_IMAGE_SHA256 102
#define IDC_IMAGE_VERSION 103
#define IDC_PORTS_LABEL 104
#define IDC_PORTS 105
#define IDC_PROBLEM 106
#define IDC_START 107
#define IDC_QUIT 108

// The station.
#define IDC_TALLY_PASSED 200
#define IDC_TALLY_FAILED 201
#define IDC_TALLY_PER_HOUR 202
#define IDC_TALLY_RUNNING 203
#define IDC_STOP 204
#define IDC_QUIT_STATION 205
#define IDC_STOPPING 206
#define IDC_FLASHING 207
#define IDC_RECORD 208
#define IDC_NOTES 209
// The room between the tally and the footer that holds the tiles, and scrolls them when they
// do not all fit at their smallest.
#define IDC_TILE_ROOM 210
#define IDC_SCAN 211         // where a barcode scanner types, with serials
#define IDC_SCAN_ANSWER 212  // what became of the last scan

// Tile n (from 0) is the child window IDC_FIRST_TILE + n of the tile room; its parts have these numbers inside it.
#define IDC_FIRST_TILE 1000
#define IDC_TILE_PORT 1
#define IDC_TILE_STATE 2
#define IDC_TILE_DETAIL 3
#define IDC_TILE_MAC 4
#define IDC_TILE_LAST 5
#define IDC_TILE_BAR 6
#define IDC_TILE_RETRY 7
