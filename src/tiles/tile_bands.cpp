// The bands of rows of tiles of a raster's input and output.
#include "tile_bands.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "gis.h"
#include "raster.h"

namespace {

// `row` counts from the top of the band, not of the grid. With columns 9 to 21 (end excluded) a
// row holds 12 cells, so row 2 starts at cell 24; the cast makes the product 64 bits wide.
float *band_row(std::vector<float> &cells, span cols, int32_t row) {
    return cells.data() + static_cast<int64_t>(row) * (cols.end - cols.first);
}

} // namespace

// Own columns 10 to 20 of a grid of 50 widen to 9 to 21, while 0 to 20 widen only to 0 to 21, as
// nothing lies left of the grid. The two extra rows are room for the ring above and below.
// `cells_` is sized from `cols_`, which must therefore stay declared before it.
input_band::input_band(int input, direction_conversion &conversion, const tile_layout &layout,
                       span own_cols, const raster_map &like, const char *format)
    : input_(input), conversion_(conversion), like_(like), format_(format),
      own_cols_(own_cols), cols_{own_cols.first > 0 ? own_cols.first - 1 : 0,
                                 own_cols.end < layout.cols ? own_cols.end + 1 : own_cols.end},
      input_row_(static_cast<size_t>(layout.cols)),
      cells_(static_cast<size_t>(layout.tile_rows + 2) *
             static_cast<size_t>(cols_.end - cols_.first)) {}

void input_band::read(const tile_frame &frame, float *cells, int pass) {
    // A row of tiles is known by its first own row: with tiles of one row,
    // two rows of tiles have the same first row of their grids.
    if (frame.first_row + frame.own.first_row != own_row_ || pass != pass_)
        load(frame, pass);
    // Band and tile grid start at the same row, so only columns need shifting: a frame from column
    // 14 in a band from column 9 starts at cell 5 of each band row. The frame's columns must lie
    // within `cols_`.
    for (int32_t row = 0; row < frame.rows; row++)
        std::memcpy(cells + static_cast<int64_t>(row) * frame.cols,
                    band_row(cells_, cols_, row) + frame.first_col - cols_.first,
                    sizeof(float) * static_cast<size_t>(frame.cols));
}

// The rows of the frame's row of tiles, the ring columns converted beside
// the own ones but never counted.
void input_band::load(const tile_frame &frame, int pass) {
    // These two values are what `read` compares, so the other tiles of this row in the same pass
    // are cut from the band without reading the raster again.
    own_row_ = frame.first_row + frame.own.first_row;
    pass_ = pass;
    const int32_t width = cols_.end - cols_.first;
    // 1 where there is a ring column on the left, 0 at the grid's edge; it is also the index of
    // the first own column in the band.
    const int32_t left = own_cols_.first - cols_.first;
    const int32_t own_width = own_cols_.end - own_cols_.first;
    for (int32_t row = 0; row < frame.rows; row++) {
        float *cells = band_row(cells_, cols_, row);
        std::fill_n(cells, width, 0.0f);
        Rast_get_c_row(input_, input_row_.data(), frame.first_row + row);
        const int32_t *input = input_row_.data() + cols_.first;
        // A ring row is an own row of the neighbouring row of tiles, and later passes read the
        // same rows again. Counting own rows in pass 1 alone takes each of them once.
        const bool counted = pass == 1 && row >= frame.own.first_row && row < frame.own.end_row;
        convert_direction_row(conversion_, input, cells, left, false);
        convert_direction_row(conversion_, input + left, cells + left, own_width, counted);
        convert_direction_row(conversion_, input + left + own_width, cells + left + own_width,
                              width - left - own_width, false);
    }
    if (pass != 1)
        return;
    // The turn check sees the ring cells as neighbours, but the two spans limit it to the own
    // cells. Both spans are relative to the band, not to the whole grid.
    raster_map grid = like_;
    grid.rows = frame.rows;
    grid.cols = width;
    grid.cells = cells_.data();
    turns_ += count_encoding_turns(grid, {frame.own.first_row, frame.own.end_row},
                                   {left, left + own_width}, format_);
}

output_band::output_band(const tile_layout &layout, span own_cols, const raster_map &like,
                         finished_rows finished)
    : own_cols_(own_cols), like_(like), finished_(std::move(finished)),
      cells_(static_cast<size_t>(layout.tile_rows) *
             static_cast<size_t>(own_cols.end - own_cols.first)) {}

// The band holds own cells only, so the tile's first own row goes to band row 0 and its ring is
// dropped. Reaching the right edge is the sole sign that the band is full, so the rightmost tile
// of a row must be written after all the others of that row.
void output_band::write(const tile_frame &frame, const float *cells) {
    const tile_window &own = frame.own;
    const int32_t width = own.end_col - own.first_col;
    for (int32_t row = own.first_row; row < own.end_row; row++)
        std::memcpy(band_row(cells_, own_cols_, row - own.first_row) + frame.first_col +
                        own.first_col - own_cols_.first,
                    cells + static_cast<int64_t>(row) * frame.cols + own.first_col,
                    sizeof(float) * static_cast<size_t>(width));
    // The last tile of the row of tiles ends the band.
    if (frame.first_col + own.end_col != own_cols_.end)
        return;
    // The last row of tiles may be lower than the buffer; only these rows are marked, counted and
    // handed on.
    const int32_t rows = own.end_row - own.first_row;
    raster_map grid = like_;
    grid.rows = rows;
    grid.cols = own_cols_.end - own_cols_.first;
    grid.cells = cells_.data();
    grid.null_value = -1.0;
    // Works on `cells_` through `grid`, so it has to come before the rows are handed on.
    lengths_ += nullify_raster_map(&grid);
    finished_(frame.first_row + own.first_row, rows, cells_.data());
}

// Rast_put_row appends the next row of the raster, so the row number passed in is not used and the
// bands must arrive from top to bottom without gaps.
output_band::finished_rows rows_into_raster(int output, int32_t cols) {
    return [output, cols](int32_t, int32_t rows, const float *cells) {
        for (int32_t row = 0; row < rows; row++)
            Rast_put_row(output, cells + static_cast<int64_t>(row) * cols, FCELL_TYPE);
    };
}

band_tiles::band_tiles(int input, direction_conversion &conversion, const tile_layout &layout,
                       span own_cols, int32_t tiles, const raster_map &like, const char *format,
                       output_band::finished_rows finished)
    : in_(input, conversion, layout, own_cols, like, format),
      out_(layout, own_cols, like, std::move(finished)), tiles_(tiles) {}

void band_tiles::read(int32_t, const tile_frame &frame, float *cells, int pass) {
    // The count runs on through the passes and the remainder restarts the progress for each: with
    // 4 tiles, the fifth read shows 0 of 4 again. It is already raised when the test below looks
    // for the end of a pass.
    G_percent(tiles_read_++ % tiles_, tiles_, 1);
    in_.read(frame, cells, pass);
    if (tiles_read_ % tiles_ == 0)
        G_percent(1, 1, 1);
}

void band_tiles::write(int32_t, const tile_frame &frame, const float *cells) {
    out_.write(frame, cells);
}
