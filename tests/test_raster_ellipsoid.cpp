// The raster layer's account of where the current region lies on the earth:
// the geotransform in degrees on geographic grids and the ellipsoid of the
// coordinate system. The region is set once per process, so every case runs
// in a child of its own.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "georeferenced_files.h"
#include "gis.h"
#include "grid_files.h"
#include "raster.h"
#include "run_binary.h"

namespace {

struct ellipsoid_case {
    const char *name;
    std::vector<double> transform; // empty: none
    const char *crs;               // empty: none
    const char *expected;          // what the child prints from the record
};

void PrintTo(const ellipsoid_case &c, std::ostream *out) { *out << c.name; }

class EllipsoidGrid : public testing::TestWithParam<ellipsoid_case> {};

TEST_P(EllipsoidGrid, DescribesTheRegionOfTheFirstRaster) {
    const ellipsoid_case &c = GetParam();
    scratch_directory dir;
    const std::string path = dir.file("grid.tif");
    write_georeferenced_grid(path, 2, 3, {1, 1, 1, 4, 4, 4},
                             c.transform.empty() ? nullptr : c.transform.data(), c.crs);
    const run_result run = run_in_child([&] {
        G_gisinit("uflen");
        Rast_close(Rast_open_old(path.c_str(), ""));
        Ellipsoid_grid grid;
        Rast_get_ellipsoid_grid(&grid);
        std::printf("%d %d %.12g %.12g %.12g %.12g %.12g %.12g\n", grid.georeferenced,
                    grid.geographic, grid.origin_x, grid.origin_y, grid.pixel_x, grid.pixel_y,
                    grid.semi_major, grid.inverse_flattening);
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rasters, EllipsoidGrid,
    testing::Values(ellipsoid_case{"wgs84",
                                   {10, 0.25, 0, 50, 0, -0.25},
                                   "EPSG:4326",
                                   "1 1 10 50 0.25 -0.25 6378137 298.257223563\n"},
                    ellipsoid_case{"grs80",
                                   {-180, 1, 0, 90, 0, -1},
                                   "+proj=longlat +ellps=GRS80",
                                   "1 1 -180 90 1 -1 6378137 298.257222101\n"},
                    ellipsoid_case{"sphere_south_up",
                                   {0, 2, 0, -10, 0, 2},
                                   "+proj=longlat +R=6371000",
                                   "1 1 0 -10 2 2 6371000 0\n"},
                    // NTF (Paris) counts in grads: 100 grads are 90 degrees.
                    ellipsoid_case{"grads",
                                   {10, 0.5, 0, 50, 0, -0.5},
                                   "EPSG:4807",
                                   "1 1 9 45 0.45 -0.45 6378249.2 293.466021294\n"},
                    ellipsoid_case{"projected",
                                   {500000, 30, 0, 4100000, 0, -30},
                                   "EPSG:32633",
                                   "1 0 500000 4100000 30 -30 6378137 298.257223563\n"},
                    ellipsoid_case{
                        "no_crs", {10, 0.25, 0, 50, 0, -0.25}, "", "0 0 10 50 0.25 -0.25 0 0\n"},
                    ellipsoid_case{"no_geotransform", {}, "EPSG:4326", "0 0 0 2 1 -1 0 0\n"}),
    [](const testing::TestParamInfo<ellipsoid_case> &param) {
        return std::string(param.param.name);
    });

} // namespace
