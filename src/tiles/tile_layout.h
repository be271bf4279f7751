// The cutting of a grid into tiles: where each tile lies, with its ring.
#pragma once

#include <cstdint>

#include "flow_length.h"

// A span of rows or columns: first, one past the last.
struct span {
    int32_t first = 0;
    int32_t end = 0;
    bool empty() const { return end <= first; }
};

// A grid of rows by cols cells cut into tiles of tile_rows by tile_cols
// (smaller along the last row and column of tiles), numbered row by row.
struct tile_layout {
    int32_t rows;
    int32_t cols;
    int32_t tile_rows;
    int32_t tile_cols;
    int32_t down;   // rows of tiles
    int32_t across; // columns of tiles

    int32_t count() const { return down * across; }
};

// Where a tile's grid lies in the whole grid: its own cells and the ring of
// one cell on every side where the whole grid goes on.
struct tile_frame {
    int32_t first_row; // of the tile's grid, in the whole grid
    int32_t first_col;
    int32_t rows; // of the tile's grid
    int32_t cols;
    tile_window own;

    int64_t cells() const { return static_cast<int64_t>(rows) * cols; }
};

tile_layout layout_tiles(int32_t rows, int32_t cols, int32_t tile_rows, int32_t tile_cols);
tile_frame frame_of(const tile_layout &layout, int32_t tile);
// The tile whose own cells hold the cell `cell` of the whole grid.
int32_t tile_of_cell(const tile_layout &layout, int64_t cell);
// A cell of a tile's grid as a cell of the whole grid, and back.
int64_t whole_cell(const tile_layout &layout, const tile_frame &frame, int64_t cell);
int64_t frame_cell(const tile_layout &layout, const tile_frame &frame, int64_t cell);
