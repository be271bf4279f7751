// Step lengths in metres on the ellipsoid, for -m.
#pragma once

#include <cstdint>
#include <string>

struct Ellipsoid_grid;
struct Cell_head;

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
// returns a new step table (released with G_free): in metres when its
// coordinates are geographic; in the unit of a projected system when its
// cells are not square (x-resolution east-west, y-resolution north-south,
// the diagonal between), with a note of the steps, which is all that comes
// for square cells (null: the engine's own steps are these). A raster
// without a geotransform or a coordinate system, or one that reaches beyond
// a pole or spans more than 360 degrees of longitude, ends the run.
float *metre_steps(const char *name);
// The same for the current region as it is, set by a raster named `name`.
float *region_metre_steps(const char *name);

// The scale factor of a projected coordinate system (WKT) that lies farthest
// from 1 over the region's extent: a step of one cell east or south in
// metres over its length on the ellipsoid, at a net of points with the
// grid's corners, edges and centre, with the longitude and latitude
// (degrees) where it was found; not known for another kind of system or one
// that PROJ cannot read.
struct map_scale {
    bool known = false;
    double factor = 1.0;
    double longitude = 0.0;
    double latitude = 0.0;
};
map_scale extreme_scale_factor(const std::string &crs, const Cell_head &region);
