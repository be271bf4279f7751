// The run of the module on tiles of a raster that does not fit in the memory
// the run may use: the input read a row of tiles at a time, the chain graphs
// in a scratch file beside the output, the output written a row of tiles at
// a time.
#pragma once

#include <cstdint>
#include <memory>

#include "pipeline.h"
#include "tile_layout.h"

// Whether a grid of rows by cols cells is computed whole within `memory`
// bytes: the grid's 4 bytes a cell and the run's own needs.
bool fits_whole(int32_t rows, int32_t cols, uint64_t memory);
// Tiles for a grid of rows by cols cells within `memory` bytes: a row of
// tiles read and one written take a third of it, a tile's grid and its
// working state another.
tile_layout tiles_within(int32_t rows, int32_t cols, uint64_t memory);
// memory= (bytes; 0 where not given: what is available), lowered with a
// warning (where `warn`) to the `available` bytes.
uint64_t memory_within_machine(uint64_t asked, uint64_t available, bool warn);
// The memory of a run on tiles of a grid of rows by cols cells within
// `memory` bytes, the same rule in uflen and uflen-mpi: the least, from
// `memory` up, whose tiles keep the values that cross their borders within
// a sixth of it (a bound far below the grid's width gives thin tiles with
// many borders); a raised bound is said in a warning (where `warn`). The
// tiles are then tiles_within that memory.
uint64_t memory_for_tiles(int32_t rows, int32_t cols, uint64_t memory, bool warn);
// The least bytes that a cell of the output takes on disk (compressed to half
// its 4 bytes).
constexpr uint64_t least_output_bytes_per_cell = 2;
// Ends the run, before any work, where the file system of the open file
// `on_disk` has less room than `bytes_per_cell` for each of rows by cols
// cells: the files that a run on tiles keeps beside the output.
void check_disk_room(int on_disk, const char *input, const char *output, int32_t rows, int32_t cols,
                     uint64_t bytes_per_cell);
// The stages on tiles within `memory` bytes.
std::unique_ptr<run_strategy> tiled_grid_strategy(uint64_t memory);
