// Step lengths in metres on the ellipsoid, for -m.
#pragma once

#include <cstdint>

struct Ellipsoid_grid;

// Step lengths in metres on the ellipsoid of a grid of longitude and
// latitude, between the centres of neighbouring cells, in double precision:
// within the row, and from the row to the next one.
struct row_step_lengths {
    double east_west;   // (row, c) to (row, c + 1)
    double north_south; // (row, c) to (row + 1, c)
    double diagonal;    // (row, c) to (row + 1, c + 1)
};
row_step_lengths geodesic_row_steps(const Ellipsoid_grid &grid, int32_t row);
// The engine's step table of `rows` rows: each row's three lengths rounded
// once to single precision (the last row's two steps to a next row are 0).
void draw_geodesic_steps(const Ellipsoid_grid &grid, int32_t rows, float *row_steps);
// For -m: opens the raster `name`, which sets the current region, and
// returns a new step table in metres when its coordinates are geographic
// (released with G_free), or null with a note when they are projected.
// A raster without georeferencing, or one that reaches beyond a pole or
// spans more than 360 degrees of longitude, ends the run.
float *metre_steps(const char *name);
