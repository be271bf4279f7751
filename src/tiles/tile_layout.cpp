// The cutting of a grid into tiles.
#include "tile_layout.h"

#include <algorithm>

// Translates between tile numbers, cells of the whole grid and cells of a tile's own grid, by
// arithmetic alone. The layout made here supplies the divisors for the rest, so grid and tile
// sizes must be above zero; frame_of then gives the offsets that whole_cell and frame_cell add or
// subtract. Counts round up: 10 rows in tiles of 4 make 3 rows of tiles.
tile_layout layout_tiles(int32_t rows, int32_t cols, int32_t tile_rows, int32_t tile_cols) {
    tile_layout layout{rows, cols, std::min(tile_rows, rows), std::min(tile_cols, cols), 0, 0};
    layout.down = (rows + layout.tile_rows - 1) / layout.tile_rows;
    layout.across = (cols + layout.tile_cols - 1) / layout.tile_cols;
    return layout;
}

// In a 10 by 10 grid with tiles of 4 by 4, tile 5 owns 4 by 2 cells from row 4, column 8. It has
// no ring on the right, so its grid starts at row 3, column 7 and measures 6 by 3.
tile_frame frame_of(const tile_layout &layout, int32_t tile) {
    const int32_t own_row = tile / layout.across * layout.tile_rows;
    const int32_t own_col = tile % layout.across * layout.tile_cols;
    const int32_t own_rows = std::min(layout.tile_rows, layout.rows - own_row);
    const int32_t own_cols = std::min(layout.tile_cols, layout.cols - own_col);
    const int32_t above = own_row > 0 ? 1 : 0;
    const int32_t left = own_col > 0 ? 1 : 0;
    const int32_t below = own_row + own_rows < layout.rows ? 1 : 0;
    const int32_t right = own_col + own_cols < layout.cols ? 1 : 0;
    return {own_row - above,
            own_col - left,
            above + own_rows + below,
            left + own_cols + right,
            {above, above + own_rows, left, left + own_cols}};
}

int32_t tile_of_cell(const tile_layout &layout, int64_t cell) {
    const auto row = static_cast<int32_t>(cell / layout.cols);
    const auto col = static_cast<int32_t>(cell % layout.cols);
    return row / layout.tile_rows * layout.across + col / layout.tile_cols;
}

int64_t whole_cell(const tile_layout &layout, const tile_frame &frame, int64_t cell) {
    const int64_t row = frame.first_row + cell / frame.cols;
    const int64_t col = frame.first_col + cell % frame.cols;
    return row * layout.cols + col;
}

// The cell must lie in the frame, ring included. In that example cell 48 is row 4, column 8, thus
// row 1, column 1 of the tile's grid: cell 4.
int64_t frame_cell(const tile_layout &layout, const tile_frame &frame, int64_t cell) {
    const int64_t row = cell / layout.cols - frame.first_row;
    const int64_t col = cell % layout.cols - frame.first_col;
    return row * frame.cols + col;
}
