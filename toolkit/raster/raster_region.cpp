// The current region: the grid of the first raster opened for reading.
#include "raster_private.h"

#include "gis.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvane_raster {
namespace {

region_grid region;
constexpr int max_grid_side = 1 << 30;
bool region_set = false;

// Grids agree when their corners and resolutions agree to a millionth of a cell.
bool same_transform(const double a[6], const double b[6]) {
    const double tolerance = 1e-6 * std::min(std::fabs(a[1]), std::fabs(a[5]));
    for (int i = 0; i < 6; ++i)
        if (std::fabs(a[i] - b[i]) > tolerance)
            return false;
    return true;
}

} // namespace

namespace {

// Takes the grid of rows by cols cells on `transform` (null for a grid of
// unit cells without georeferencing) as the current region, or checks it
// against the region already set.
void adopt_grid(const char *name, int rows, int cols, const double *given,
                const OGRSpatialReference *crs) {
    if (rows <= 0 || cols <= 0)
        G_fatal_error(G_lib_text("Raster <%s> has no cells"), name);
    // Rows and columns, and block offsets beyond them, are counted in int.
    if (rows > max_grid_side || cols > max_grid_side)
        G_fatal_error(
            G_lib_text("Raster <%s> has %d rows and %d columns; at most %d of each are supported"),
            name, rows, cols, max_grid_side);

    double transform[6];
    const bool georeferenced = given != nullptr;
    if (georeferenced) {
        std::copy(given, given + 6, transform);
        if (transform[2] != 0.0 || transform[4] != 0.0)
            G_fatal_error(
                G_lib_text(
                    "Raster <%s> has a rotated or sheared geotransform "
                    "(row rotation %g, column rotation %g); only north-up grids are supported"),
                name, transform[2], transform[4]);
        if (transform[1] == 0.0 || transform[5] == 0.0 || !std::isfinite(transform[1]) ||
            !std::isfinite(transform[5]))
            G_fatal_error(G_lib_text("Raster <%s> has a geotransform with a cell size of zero"),
                          name);
    } else {
        const double unit_grid[6] = {0.0, 1.0, 0.0, static_cast<double>(rows), 0.0, -1.0};
        std::copy(unit_grid, unit_grid + 6, transform);
    }

    if (region_set) {
        if (rows != region.head.rows || cols != region.head.cols ||
            georeferenced != region.georeferenced || !same_transform(transform, region.transform))
            G_fatal_error(G_lib_text("Raster <%s> is not on the grid of the current region "
                                     "(%d rows, %d columns, set by the first raster opened)"),
                          name, region.head.rows, region.head.cols);
        return;
    }

    region.head.rows = rows;
    region.head.cols = cols;
    const double x_end = transform[0] + cols * transform[1];
    const double y_end = transform[3] + rows * transform[5];
    region.head.west = std::min(transform[0], x_end);
    region.head.east = std::max(transform[0], x_end);
    region.head.north = std::max(transform[3], y_end);
    region.head.south = std::min(transform[3], y_end);
    region.head.ew_res = std::fabs(transform[1]);
    region.head.ns_res = std::fabs(transform[5]);
    std::copy(transform, transform + 6, region.transform);
    region.georeferenced = georeferenced;
    region.crs.reset(crs != nullptr ? crs->Clone() : nullptr);
    region_set = true;
    // Every later loop and GDAL thread of the run works on this grid: the
    // thread count is what it keeps busy, before the first of them starts.
    G_fit_omp_num_threads(rows, cols);
}

} // namespace

bool adopt_region(const char *name, GDALDataset &dataset) {
    const bool was_set = region_set;
    double transform[6];
    bool georeferenced = false;
    {
        // A raster without a geotransform is not an error: it is read on a
        // grid of unit cells, as its rows and columns.
        quiet_gdal_errors quiet;
        georeferenced = dataset.GetGeoTransform(transform) == CE_None;
    }
    adopt_grid(name, dataset.GetRasterYSize(), dataset.GetRasterXSize(),
               georeferenced ? transform : nullptr, dataset.GetSpatialRef());
    return !was_set;
}

const region_grid &current_region() {
    if (!region_set)
        G_fatal_error(
            G_lib_text("The current region is not set: no raster has been opened for reading"));
    return region;
}

} // namespace korvane_raster

using korvane_raster::current_region;

int Rast_window_rows(void) { return current_region().head.rows; }

int Rast_window_cols(void) { return current_region().head.cols; }

void Rast_get_window(struct Cell_head *window) { *window = current_region().head; }

void Rast_get_ellipsoid_grid(struct Ellipsoid_grid *grid) {
    const korvane_raster::region_grid &region = current_region();
    *grid = Ellipsoid_grid{};
    grid->origin_x = region.transform[0];
    grid->pixel_x = region.transform[1];
    grid->origin_y = region.transform[3];
    grid->pixel_y = region.transform[5];
    if (!region.georeferenced || !region.crs)
        return;
    grid->georeferenced = 1;
    grid->geographic = region.crs->IsGeographic() ? 1 : 0;
    grid->semi_major = region.crs->GetSemiMajor();
    grid->inverse_flattening = region.crs->GetInvFlattening();
    if (grid->geographic) {
        // A raster's geotransform is in the system's angular unit, longitude
        // first whatever the system's axis order. Degrees are kept as they
        // are; another unit (grads, radians) is converted.
        const double radians_per_unit = region.crs->GetAngularUnits();
        if (std::fabs(radians_per_unit - std::numbers::pi / 180.0) > 1e-15) {
            const double degrees_per_unit = radians_per_unit * 180.0 / std::numbers::pi;
            grid->origin_x *= degrees_per_unit;
            grid->pixel_x *= degrees_per_unit;
            grid->origin_y *= degrees_per_unit;
            grid->pixel_y *= degrees_per_unit;
        }
    }
}

void Rast_get_region_units(struct Region_units *units) {
    const korvane_raster::region_grid &grid = current_region();
    units->georeferenced = grid.georeferenced;
    units->geographic = grid.crs && grid.crs->IsGeographic();
    const char *name = nullptr;
    if (units->geographic)
        grid.crs->GetAngularUnits(&name);
    else if (grid.crs)
        grid.crs->GetLinearUnits(&name);
    units->name = name != nullptr ? name : "";
    units->crs.clear();
    if (grid.crs) {
        char *wkt = nullptr;
        const char *const options[] = {"FORMAT=WKT2_2019", nullptr};
        if (grid.crs->exportToWkt(&wkt, options) == OGRERR_NONE && wkt != nullptr)
            units->crs = wkt;
        CPLFree(wkt);
    }
}

void Rast_set_memory_region(const char *name, int rows, int cols, const double *transform,
                            const char *crs) {
    korvane_raster::spatial_ref_ptr reference;
    if (crs != nullptr) {
        reference.reset(new OGRSpatialReference);
        reference->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        CPLPushErrorHandler(CPLQuietErrorHandler);
        const OGRErr status = reference->SetFromUserInput(crs);
        CPLPopErrorHandler();
        if (status != OGRERR_NONE)
            G_fatal_error(G_lib_text("Raster <%s> has a coordinate system that cannot be read: %s"),
                          name, crs);
    }
    korvane_raster::region_set = false;
    korvane_raster::adopt_grid(name, rows, cols, transform, reference.get());
}
