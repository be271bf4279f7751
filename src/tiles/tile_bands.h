// The tiles of a raster read and written a row of tiles at a time, over a
// span of the grid's columns (all of them for uflen on tiles, a rank's for
// uflen-mpi): the band of the input that the tiles of a row are cut from,
// and the band of the output that their finished values go into.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "direction_reader.h"
#include "encoding_turns.h"
#include "length_writer.h"
#include "raster_map.h"
#include "tile_layout.h"
#include "tile_passes.h"

// The input's rows of one row of tiles, the ring rows above and below
// included, over the own columns and a ring column on each side where the
// grid goes on: converted as the reader converts, and in pass 1 the own
// rows' own columns counted into the conversion's census and the turn
// check's counts.
class input_band {
  public:
    // `input`: the open raster, read a whole row at a time; `format`: the
    // encoding that the turn check counts with.
    input_band(int input, direction_conversion &conversion, const tile_layout &layout,
               span own_cols, const raster_map &like, const char *format);
    // Fills the tile's grid from the band, read first where the tile is of
    // another row of tiles or another pass than the last.
    void read(const tile_frame &frame, float *cells, int pass);
    const turn_counts &turns() const { return turns_; }

  private:
    void load(const tile_frame &frame, int pass);

    int input_;
    direction_conversion &conversion_;
    raster_map like_;
    const char *format_;
    span own_cols_;
    span cols_; // the own columns and the ring columns beside them
    std::vector<int32_t> input_row_;
    std::vector<float> cells_;
    int32_t own_row_ = -1; // the first own row of the band, -1 before any
    int pass_ = 0;
    turn_counts turns_;
};

// The finished values of one row of tiles over the own columns: once its
// last tile is in, null marked, counted and handed on.
class output_band {
  public:
    // Takes `rows` finished rows from `first_row` of the grid, a grid of
    // the own columns (null marked) in `cells`.
    using finished_rows = std::function<void(int32_t first_row, int32_t rows, const float *cells)>;
    output_band(const tile_layout &layout, span own_cols, const raster_map &like,
                finished_rows finished);
    void write(const tile_frame &frame, const float *cells);
    const length_census &lengths() const { return lengths_; }

  private:
    span own_cols_;
    raster_map like_;
    finished_rows finished_;
    std::vector<float> cells_;
    length_census lengths_;
};

// Finished rows of `cols` cells written into the new raster open as
// `output`, in the order they come.
output_band::finished_rows rows_into_raster(int output, int32_t cols);

// The tiles of a raster whose own columns are `own_cols` (whole columns of
// tiles: every tile read lies in them): `tiles` of them in each pass (for
// its progress), cut from an input band and finished into an output band.
class band_tiles final : public tile_io {
  public:
    band_tiles(int input, direction_conversion &conversion, const tile_layout &layout,
               span own_cols, int32_t tiles, const raster_map &like, const char *format,
               output_band::finished_rows finished);
    void read(int32_t tile, const tile_frame &frame, float *cells, int pass) override;
    void write(int32_t tile, const tile_frame &frame, const float *cells) override;
    const turn_counts &turns() const { return in_.turns(); }
    const length_census &lengths() const { return out_.lengths(); }

  private:
    input_band in_;
    output_band out_;
    int32_t tiles_;
    int32_t tiles_read_ = 0;
};
