// Step lengths in metres on a grid of longitude and latitude: the geodesic
// distance between the centres of neighbouring cells on the ellipsoid of
// the raster's coordinate system, one table entry per row for the engine.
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
    Ellipsoid_grid grid;
    Rast_get_ellipsoid_grid(&grid);
    if (!grid.georeferenced)
        G_fatal_error(_("Raster <%s> has no georeferencing (a geotransform and a coordinate "
                        "system): lengths in metres on the ellipsoid need one"),
                      name);
    if (!grid.geographic) {
        G_message(_("Raster <%s> is not in geographic coordinates: its lengths are in the unit "
                    "of its coordinate system already"),
                  name);
        return nullptr;
    }
    const int32_t rows = Rast_window_rows();
    check_extent(name, grid, rows, Rast_window_cols());
    G_message(_("Lengths in metres on the ellipsoid (semi-major axis %f m, inverse flattening %f)"),
              grid.semi_major, grid.inverse_flattening);
    float *row_steps =
        static_cast<float *>(G_malloc(3 * static_cast<size_t>(rows) * sizeof(float)));
    draw_geodesic_steps(grid, rows, row_steps);
    return row_steps;
}
