// The three passes on a grid cut into tiles.
#include "tile_passes.h"

#include <algorithm>
#include <vector>

#include <omp.h>

#include "flow_length.h"

namespace {

// The tile's grid as the engine takes it, over the buffer `cells`.
raster_map tile_grid(const raster_map &like, const tile_frame &frame, float *cells) {
    raster_map grid = like;
    grid.rows = frame.rows;
    grid.cols = frame.cols;
    grid.cells = cells;
    return grid;
}

const float *steps_of(const float *row_steps, const tile_frame &frame) {
    return row_steps ? row_steps + static_cast<int64_t>(frame.first_row) * steps_per_row : nullptr;
}

// Holds the thread count of the loops on one tile to what its cells keep
// busy, as the run's count is held to the grid's, and gives it back after.
class tile_threads {
  public:
    explicit tile_threads(const tile_frame &frame) : threads_(omp_get_max_threads()) {
        const int64_t busy = std::min<int64_t>(frame.rows / 16, frame.cells() >> 18);
        omp_set_num_threads(static_cast<int>(std::clamp<int64_t>(busy, 1, threads_)));
    }
    ~tile_threads() { omp_set_num_threads(threads_); }
    tile_threads(const tile_threads &) = delete;
    tile_threads &operator=(const tile_threads &) = delete;

  private:
    int threads_;
};

} // namespace

solve_totals run_on_tiles(const tile_layout &layout, const raster_map &like, const float *row_steps,
                          tile_io &io, int scratch, uint64_t cache_bytes) {
    std::vector<float> cells(static_cast<size_t>(layout.tile_rows + 2) *
                             static_cast<size_t>(layout.tile_cols + 2));
    chain_solve solve(layout, scratch, cache_bytes);
    for (int32_t tile = 0; tile < layout.count(); tile++) {
        const tile_frame frame = frame_of(layout, tile);
        io.read(tile, frame, cells.data(), 1);
        raster_map grid = tile_grid(like, frame, cells.data());
        const tile_threads threads(frame);
        solve.add_tile(tile, tile_chain_graph(grid, frame.own, steps_of(row_steps, frame)));
    }
    solve.solve();
    for (int32_t tile = 0; tile < layout.count(); tile++) {
        const tile_frame frame = frame_of(layout, tile);
        io.read(tile, frame, cells.data(), 3);
        raster_map grid = tile_grid(like, frame, cells.data());
        const std::vector<ring_value> inflow = solve.inflow_of(tile);
        const tile_threads threads(frame);
        tile_lengths(grid, frame.own, steps_of(row_steps, frame), inflow.data(), inflow.size());
        io.write(tile, frame, cells.data());
    }
    return solve.totals();
}
