// Step lengths for -m: in metres on a grid of longitude and latitude, the
// geodesic distance between the centres of neighbouring cells on the
// ellipsoid of the raster's coordinate system, one table entry per row for
// the engine; on a projected grid, each step as it lies on the grid.
#include <cmath>

#include <geodesic.h>

#include "geodesic_steps.h"
#include "gis.h"
#include "raster.h"

namespace {

geod_geodesic ellipsoid_of(const Ellipsoid_grid &grid) {
    geod_geodesic ellipsoid;
    const double flattening = grid.inverse_flattening == 0.0 ? 0.0 : 1.0 / grid.inverse_flattening;
    geod_init(&ellipsoid, grid.semi_major, flattening);
    return ellipsoid;
}

// Centre of a cell along one axis, in double precision.
double centre(double origin, double pixel, int64_t index) {
    return origin + (static_cast<double>(index) + 0.5) * pixel;
}

double distance(const geod_geodesic &ellipsoid, double lat1, double lon1, double lat2,
                double lon2) {
    double metres = 0.0;
    geod_inverse(&ellipsoid, lat1, lon1, lat2, lon2, &metres, nullptr, nullptr);
    return metres;
}

// The steps of one row, from the centre of its first cell: to the cell east
// of it, and to the cells south and south-east of it in the next row. Every
// cell of a row gives the same three lengths.
row_step_lengths steps_of_row(const geod_geodesic &ellipsoid, const Ellipsoid_grid &grid,
                              int32_t row) {
    const double lat = centre(grid.origin_y, grid.pixel_y, row);
    const double lat_next = centre(grid.origin_y, grid.pixel_y, int64_t{row} + 1);
    const double lon = centre(grid.origin_x, grid.pixel_x, 0);
    const double lon_next = centre(grid.origin_x, grid.pixel_x, 1);
    return row_step_lengths{distance(ellipsoid, lat, lon, lat, lon_next),
                            distance(ellipsoid, lat, lon, lat_next, lon),
                            distance(ellipsoid, lat, lon, lat_next, lon_next)};
}

// Ends the run unless the grid's cells can be measured on the ellipsoid:
// its latitudes must stay within the poles and its longitudes within one
// turn. Edges beyond them by a millionth of a cell, as rounding leaves
// them, are taken as on them.
void check_extent(const char *name, const Ellipsoid_grid &grid, int32_t rows, int32_t cols) {
    const double lat_edge = grid.origin_y + static_cast<double>(rows) * grid.pixel_y;
    const double north = std::fmax(grid.origin_y, lat_edge);
    const double south = std::fmin(grid.origin_y, lat_edge);
    if (north > 90.0 + 1e-6 * std::fabs(grid.pixel_y) ||
        south < -90.0 - 1e-6 * std::fabs(grid.pixel_y))
        G_fatal_error(_("Raster <%s> reaches beyond a pole (latitudes %.9g to %.9g): "
                        "its lengths in metres cannot be measured"),
                      name, south, north);
    const double span = static_cast<double>(cols) * std::fabs(grid.pixel_x);
    if (span > 360.0 + 1e-6 * std::fabs(grid.pixel_x))
        G_fatal_error(_("Raster <%s> spans %.9g degrees of longitude, more than 360: "
                        "its lengths in metres cannot be measured"),
                      name, span);
}

float *new_step_table(int32_t rows) {
    return static_cast<float *>(G_malloc(3 * static_cast<size_t>(rows) * sizeof(float)));
}

// A projected grid's steps, in the unit of its coordinate system: the
// x-resolution east-west, the y-resolution north-south and the cell's
// diagonal, the same in every row. Square cells need no table: the
// resolutions' mean is then each of them, and the engine's own steps keep
// the bits of a run without -m.
float *projected_steps(const char *name, const char *unit, int32_t rows) {
    Cell_head region;
    Rast_get_window(&region);
    const float east_west = static_cast<float>(region.ew_res);
    const float north_south = static_cast<float>(region.ns_res);
    const float diagonal = static_cast<float>(
        std::sqrt(region.ew_res * region.ew_res + region.ns_res * region.ns_res));
    G_message(_("Raster <%s> is not in geographic coordinates: lengths are in the unit of its "
                "coordinate system (%s), with steps of %.9g east-west, %.9g north-south and "
                "%.9g diagonally"),
              name, unit, static_cast<double>(east_west), static_cast<double>(north_south),
              static_cast<double>(diagonal));
    if (region.ew_res == region.ns_res)
        return nullptr;
    float *row_steps = new_step_table(rows);
    for (int32_t row = 0; row < rows; row++) {
        float *entry = row_steps + 3 * static_cast<int64_t>(row);
        entry[0] = east_west;
        entry[1] = north_south;
        entry[2] = diagonal;
    }
    return row_steps;
}

} // namespace

row_step_lengths geodesic_row_steps(const Ellipsoid_grid &grid, int32_t row) {
    return steps_of_row(ellipsoid_of(grid), grid, row);
}

void draw_geodesic_steps(const Ellipsoid_grid &grid, int32_t rows, float *row_steps) {
    const geod_geodesic ellipsoid = ellipsoid_of(grid);
    for (int32_t row = 0; row < rows; row++) {
        const row_step_lengths steps = steps_of_row(ellipsoid, grid, row);
        float *entry = row_steps + 3 * static_cast<int64_t>(row);
        entry[0] = static_cast<float>(steps.east_west);
        // The last row has no row below; the engine never reads these.
        entry[1] = row + 1 < rows ? static_cast<float>(steps.north_south) : 0.0f;
        entry[2] = row + 1 < rows ? static_cast<float>(steps.diagonal) : 0.0f;
    }
}

float *metre_steps(const char *name) {
    // The input sets the current region. It is opened here, before it is
    // read, so that a raster that cannot be measured is refused before any
    // work.
    Rast_close(Rast_open_old(name, ""));
    return region_metre_steps(name);
}

float *region_metre_steps(const char *name) {
    Region_units units;
    Rast_get_region_units(&units);
    if (!units.georeferenced)
        G_fatal_error(_("Raster <%s> has no geotransform: lengths in metres on the ellipsoid need "
                        "one and a coordinate system"),
                      name);
    if (units.crs.empty())
        G_fatal_error(_("Raster <%s> has a geotransform but no coordinate system: lengths in "
                        "metres on the ellipsoid need one"),
                      name);
    Ellipsoid_grid grid;
    Rast_get_ellipsoid_grid(&grid);
    const int32_t rows = Rast_window_rows();
    if (!grid.geographic)
        return projected_steps(name, units.name.c_str(), rows);
    check_extent(name, grid, rows, Rast_window_cols());
    G_message(_("Lengths in metres on the ellipsoid (semi-major axis %f m, inverse flattening %f)"),
              grid.semi_major, grid.inverse_flattening);
    float *row_steps = new_step_table(rows);
    draw_geodesic_steps(grid, rows, row_steps);
    return row_steps;
}
