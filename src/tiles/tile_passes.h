// The three passes on a grid cut into tiles, whatever holds the grid: pass 1
// on every tile, the solve, pass 3 on every tile, each in the order of the
// tiles' numbers, so that a reader and a writer of rows can keep one row of
// tiles at a time.
#pragma once

#include <cstdint>

#include "chain_solve.h"
#include "raster_map.h"
#include "tile_layout.h"

// Where the tiles come from and where they go.
class tile_io {
  public:
    virtual ~tile_io() = default;
    // Fills the tile's grid (frame.rows by frame.cols, ring included) with
    // the engine's input values: 0.0 for null, as the reader leaves them.
    // `pass` is 1 or 3.
    virtual void read(int32_t tile, const tile_frame &frame, float *cells, int pass) = 0;
    // Takes the final values of the tile's own cells from its grid.
    virtual void write(int32_t tile, const tile_frame &frame, const float *cells) = 0;
};

// The resolutions and null marker of the tiles' grids come from `like` (as
// the reader leaves the whole grid); `row_steps` is the step table of the
// whole grid, or null. `scratch` is a file for the chain graphs, of which
// `cache_bytes` may be in memory.
solve_totals run_on_tiles(const tile_layout &layout, const raster_map &like, const float *row_steps,
                          tile_io &io, int scratch, uint64_t cache_bytes);
