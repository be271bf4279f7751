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
// The stages on tiles within `memory` bytes.
std::unique_ptr<run_strategy> tiled_grid_strategy(uint64_t memory);
