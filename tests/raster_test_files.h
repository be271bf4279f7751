// Small rasters for the raster layer's tests, written and read back with GDAL
// directly, in a scratch directory of the test's own.
#pragma once

#include <gdal_priv.h>

#include "gdal_dataset.h"
#include "grid_files.h"

#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace raster_test {

// The grid that the rasters of one test process share: the first raster that
// a process opens sets the region, and every later one must match it. The
// cells are 30 wide and 20 high so that a swap of the resolutions shows.
constexpr int grid_rows = 37;
constexpr int grid_cols = 19;
inline constexpr double grid_transform[6] = {500000.0, 30.0, 0.0, 4100000.0, 0.0, -20.0};
constexpr int grid_epsg = 32633;

struct fixture {
    GDALDataType type = GDT_Int16;
    int rows = grid_rows;
    int cols = grid_cols;
    std::vector<double> values;               // rows * cols, row by row
    std::optional<double> nodata;             // the band's nodata value
    std::vector<std::uint8_t> mask;           // a per-dataset mask (0 invalid), or empty
    std::vector<std::string> options;         // GeoTIFF creation options
    const double *transform = grid_transform; // null: no geotransform
    bool signed_bytes = false;                // Byte band marked PIXELTYPE=SIGNEDBYTE
};

void write_geotiff(const std::string &path, const fixture &raster);
// An ESRI ASCII grid (NODATA_value from the fixture's nodata).
void write_ascii_grid(const std::string &path, const fixture &raster);

// The CELL that the layer must return for a cell of a fixture: null where the
// mask or the nodata value says so, the value truncated toward zero elsewhere.
int expected_cell(const fixture &raster, std::size_t index);

// Band 1 of a raster as doubles, in the band's own values.
std::vector<double> read_values(const std::string &path);

// The GDAL dataset of a path, closed at the end of its scope.
using ::dataset_ptr;
dataset_ptr open_dataset(const std::string &path);

} // namespace raster_test
