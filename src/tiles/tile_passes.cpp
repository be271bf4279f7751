// The three passes on a grid cut into tiles.
#include "tile_passes.h"

#include <utility>
#include <vector>

#include <omp.h>

#include "flow_length.h"
#include "gis.h"

namespace {

// Holds the thread count of the loops on one tile to what its cells keep
// busy, as the run's count is held to the grid's, and gives it back after.
class tile_threads {
  public:
    explicit tile_threads(const tile_frame &frame) : threads_(omp_get_max_threads()) {
        omp_set_num_threads(G_busy_omp_threads(frame.rows, frame.cols));
    }
    ~tile_threads() { omp_set_num_threads(threads_); }
    tile_threads(const tile_threads &) = delete;
    tile_threads &operator=(const tile_threads &) = delete;

  private:
    int threads_;
};

} // namespace

tile_passes::tile_passes(const tile_layout &layout, const raster_map &like, const float *row_steps,
                         scratch_file &scratch, uint64_t cache_bytes, std::vector<uint8_t> local)
    : layout_(layout), like_(like), row_steps_(row_steps), local_(local),
      cells_(static_cast<size_t>(layout.tile_rows + 2) * static_cast<size_t>(layout.tile_cols + 2)),
      solve_(layout, scratch, cache_bytes, std::move(local)) {}

// The tile's grid as the engine takes it, over the buffer of one tile.
raster_map tile_passes::grid_of(const tile_frame &frame) {
    raster_map grid = like_;
    grid.rows = frame.rows;
    grid.cols = frame.cols;
    grid.cells = cells_.data();
    return grid;
}

const float *tile_passes::steps_of(const tile_frame &frame) const {
    return row_steps_ ? row_steps_ + static_cast<int64_t>(frame.first_row) * steps_per_row
                      : nullptr;
}

void tile_passes::chain_tiles(tile_io &io) {
    for (int32_t tile = 0; tile < layout_.count(); tile++) {
        if (!is_local(tile))
            continue;
        const tile_frame frame = frame_of(layout_, tile);
        io.read(tile, frame, cells_.data(), 1);
        raster_map grid = grid_of(frame);
        const tile_threads threads(frame);
        solve_.add_tile(tile, tile_chain_graph(grid, frame.own, steps_of(frame)));
    }
}

void tile_passes::finish_tiles(tile_io &io) {
    for (int32_t tile = 0; tile < layout_.count(); tile++) {
        if (!is_local(tile))
            continue;
        const tile_frame frame = frame_of(layout_, tile);
        io.read(tile, frame, cells_.data(), 3);
        raster_map grid = grid_of(frame);
        const std::vector<ring_value> inflow = solve_.inflow_of(tile);
        const tile_threads threads(frame);
        tile_lengths(grid, frame.own, steps_of(frame), inflow.data(), inflow.size());
        io.write(tile, frame, cells_.data());
    }
}

solve_totals run_on_tiles(const tile_layout &layout, const raster_map &like, const float *row_steps,
                          tile_io &io, scratch_file &scratch, uint64_t cache_bytes) {
    tile_passes passes(layout, like, row_steps, scratch, cache_bytes);
    passes.chain_tiles(io);
    passes.solve().solve();
    passes.finish_tiles(io);
    return passes.totals();
}
