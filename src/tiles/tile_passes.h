// The three passes on a grid cut into tiles, whatever holds the grid: pass 1
// on every tile, the solve, pass 3 on every tile, each in the order of the
// tiles' numbers, so that a reader and a writer of rows can keep one row of
// tiles at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "chain_solve.h"
#include "raster_map.h"
#include "scratch_file.h"
#include "tile_layout.h"

// Where the tiles come from and where they go: what a host of the grid
// implements (a raster file read a row of tiles at a time, the ranks' parts
// of one, chunks of an array in memory). The passes only call these two
// functions; they know nothing of files.
//
// The order of the calls: pass 1 reads every tile that the passes work on,
// in the order of the tiles' numbers (row by row of tiles, tile_layout);
// then the solve runs without a call; then pass 3 reads each of those
// tiles again in the same order and writes it before the next is read. A
// host may so keep a single row of tiles of the input and one of the
// output. Pass 1 may be run again from the start (a fresh tile_passes) when
// the run settles on another reading of the input. Both functions are
// called from the thread that runs the passes, never inside a parallel
// loop; a failure in them ends the run (G_fatal_error).
class tile_io {
  public:
    virtual ~tile_io() = default;
    // Fills the whole of `cells`, the tile's grid (frame.rows by frame.cols,
    // row by row, its ring included: frame_of tells where it lies in the
    // whole grid), with the engine's input values as the reader leaves
    // them: direction codes, 0.0 for a null cell. The buffer holds what the
    // last tile left. Pass 3 must be given the values that pass 1 was.
    // `pass` is 1 or 3, for a host that counts what pass 1 reads.
    virtual void read(int32_t tile, const tile_frame &frame, float *cells, int pass) = 0;
    // Takes the final values of the tile's own cells (frame.own of its
    // grid): the lengths as the engine leaves them on the whole grid, -1.0
    // for a null cell, before the null marking. The ring cells hold working
    // state, not results.
    virtual void write(int32_t tile, const tile_frame &frame, const float *cells) = 0;
};

// The passes, one call each, with the chain graphs between them. The
// resolutions and null marker of the tiles' grids come from `like` (as the
// reader leaves the whole grid); `row_steps` is the step table of the whole
// grid, or null, and stays in place until the last pass. `scratch` is a
// file for the chain graphs, of which `cache_bytes` may be in memory; it
// outlives the passes and may be used again by the next ones.
//
// A process that works on some of the tiles (`local`, as for chain_solve)
// runs the passes on those, in the order of their numbers, and the solve in
// rounds with the processes that work on the others: solve, send what
// take_sent gives, receive, until no process has anything to send.
class tile_passes {
  public:
    tile_passes(const tile_layout &layout, const raster_map &like, const float *row_steps,
                scratch_file &scratch, uint64_t cache_bytes, std::vector<uint8_t> local = {});
    // Pass 1 on every local tile.
    void chain_tiles(tile_io &io);
    chain_solve &solve() { return solve_; }
    // Pass 3 on every local tile, after the solve.
    void finish_tiles(tile_io &io);
    const solve_totals &totals() const { return solve_.totals(); }

  private:
    raster_map grid_of(const tile_frame &frame);
    const float *steps_of(const tile_frame &frame) const;
    bool is_local(int32_t tile) const {
        return local_.empty() || local_[static_cast<size_t>(tile)] != 0;
    }

    tile_layout layout_;
    raster_map like_;
    const float *row_steps_;
    std::vector<uint8_t> local_;
    std::vector<float> cells_; // the grid of one tile
    chain_solve solve_;
};

// The three passes at once.
solve_totals run_on_tiles(const tile_layout &layout, const raster_map &like, const float *row_steps,
                          tile_io &io, scratch_file &scratch, uint64_t cache_bytes);
