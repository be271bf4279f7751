// The current region: the grid of the first raster opened for reading.
#include "raster_state.h"

#include "gis.h"

#include <algorithm>
#include <cmath>

namespace korvane_raster {
namespace {

// The grid that every later raster is measured against: adopt_region fills it from the first
// raster and checks the following ones against it, while current_region gives the Rast_ functions
// below read access. region_set tells whether it has been filled, and asking for the region before
// that ends the run.
region_grid region;
bool region_set = false;

// Grids agree when their corners and resolutions agree to a millionth of a cell.
bool same_transform(const double a[6], const double b[6]) {
    // Scaled by the shorter cell side, so cells of 30 by 30 allow a difference of 0.00003 in each
    // of the six coefficients.
    const double tolerance = 1e-6 * std::min(std::fabs(a[1]), std::fabs(a[5]));
    for (int i = 0; i < 6; ++i)
        if (std::fabs(a[i] - b[i]) > tolerance)
            return false;
    return true;
}

} // namespace

void adopt_region(const char *name, GDALDataset &dataset) {
    const int rows = dataset.GetRasterYSize();
    const int cols = dataset.GetRasterXSize();
    if (rows <= 0 || cols <= 0)
        G_fatal_error(_("Raster <%s> has no cells"), name);

    double transform[6];
    bool georeferenced = false;
    {
        // A raster without a geotransform is not an error: it is read on a
        // grid of unit cells, as its rows and columns.
        quiet_gdal_errors quiet;
        georeferenced = dataset.GetGeoTransform(transform) == CE_None;
    }
    if (georeferenced) {
        // The extent further down is worked out from the two cell steps alone, which holds only
        // when both rotation terms are exactly zero.
        if (transform[2] != 0.0 || transform[4] != 0.0)
            G_fatal_error(
                _("Raster <%s> has a rotated or sheared geotransform "
                  "(row rotation %g, column rotation %g); only north-up grids are supported"),
                name, transform[2], transform[4]);
        if (transform[1] == 0.0 || transform[5] == 0.0 || !std::isfinite(transform[1]) ||
            !std::isfinite(transform[5]))
            G_fatal_error(_("Raster <%s> has a geotransform with a cell size of zero"), name);
    } else {
        // The origin is at y = rows with a step of -1, so 100 rows run from north 100 down to
        // south 0 and row 0 stays on top.
        const double unit_grid[6] = {0.0, 1.0, 0.0, static_cast<double>(rows), 0.0, -1.0};
        std::copy(unit_grid, unit_grid + 6, transform);
    }

    // Comparing the georeferenced flag as well keeps a raster without a geotransform apart from
    // one whose real geotransform happens to equal the unit grid.
    if (region_set) {
        if (rows != region.head.rows || cols != region.head.cols ||
            georeferenced != region.georeferenced || !same_transform(transform, region.transform))
            G_fatal_error(_("Raster <%s> is not on the grid of the current region "
                            "(%d rows, %d columns, set by the first raster opened)"),
                          name, region.head.rows, region.head.cols);
        return;
    }

    region.head.rows = rows;
    region.head.cols = cols;
    // The far edges: 200 columns of 30 from x = 500000 end at 506000. The cell steps may have
    // either sign, so min and max sort the edges into west and east, south and north, and the
    // resolutions are stored as absolute values.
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
    const OGRSpatialReference *crs = dataset.GetSpatialRef();
    // GetSpatialRef returns an object that belongs to the dataset, so the region takes its own
    // clone, which stays valid after the raster is closed.
    region.crs.reset(crs != nullptr ? crs->Clone() : nullptr);
    region_set = true;
}

const region_grid &current_region() {
    if (!region_set)
        G_fatal_error(_("The current region is not set: no raster has been opened for reading"));
    return region;
}

} // namespace korvane_raster

using korvane_raster::current_region;

int Rast_window_rows(void) { return current_region().head.rows; }

int Rast_window_cols(void) { return current_region().head.cols; }

void Rast_get_window(struct Cell_head *window) { *window = current_region().head; }

void Rast_get_region_units(struct Region_units *units) {
    const korvane_raster::region_grid &grid = current_region();
    units->georeferenced = grid.georeferenced;
    units->geographic = grid.crs && grid.crs->IsGeographic();
    // Stays null when the region has no coordinate system, and the units are then named by an
    // empty string.
    const char *name = nullptr;
    if (units->geographic)
        grid.crs->GetAngularUnits(&name);
    else if (grid.crs)
        grid.crs->GetLinearUnits(&name);
    units->name = name != nullptr ? name : "";
}
