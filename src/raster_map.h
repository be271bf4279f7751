// The grid record that passes between the module's stages.
#pragma once

#include <cstdint>

// A dense grid of single-precision cells over the current region. One
// four-byte value per cell carries the direction code, the engine's whole
// working state and finally the length, so this is the run's only grid.
struct raster_map {
    int32_t map_type;   // toolkit cell type of `cells`: always 1 (FCELL)
    uint64_t cell_size; // bytes per cell: 4
    int32_t rows;
    int32_t cols;
    float *cells;      // rows * cols values, row-major, indexed in 64 bits
    double null_value; // the value that stands for "no data" at this stage
    double x_res;      // east-west resolution, map units
    double y_res;      // north-south resolution, map units
};

// A span of a grid's rows.
struct row_span {
    int32_t first; // the first row
    int32_t end;   // one past the last
};
