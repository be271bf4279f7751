// The run of the module on tiles of a raster that does not fit in the memory
// the run may use: the input read a row of tiles at a time, the chain graphs
// in a scratch file beside the output, the output written a row of tiles at
// a time.
#pragma once

#include <cstdint>
#include <memory>

#include "pipeline.h"
#include "tile_layout.h"

// The least bytes that a cell of the output takes on disk (compressed to half
// its 4 bytes).
constexpr uint64_t least_output_bytes_per_cell = 2;
// Ends the run, before any work, where the file system of the open file
// `on_disk` has less room than `bytes_per_cell` for each of rows by cols
// cells: the files that a run on tiles keeps beside the output.
void check_disk_room(int on_disk, const char *input, const char *output, int32_t rows, int32_t cols,
                     uint64_t bytes_per_cell);
// The stages on the tiles of the plan.
std::unique_ptr<run_strategy> tiled_grid_strategy(const run_plan &plan);
// The stages of a plan in one process: on the whole grid, or on tiles.
std::unique_ptr<run_strategy> strategy_of(const run_plan &plan, direction_source &source,
                                          length_sink &sink);
