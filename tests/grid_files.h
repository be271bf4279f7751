// Tiny raster files for the tests: ESRI ASCII grids written as text, and
// rasters read back through GDAL.
#pragma once

#include <map>
#include <string>
#include <vector>

// A fresh temporary directory, removed with everything in it on destruction.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    std::string path(const std::string &name) const;
    std::vector<std::string> entries() const; // file names, sorted

private:
    std::string root;
};

// Writes an integer ESRI ASCII grid; `values` row by row, `nodata` in null
// cells. Resolutions may differ (written as dx and dy).
void write_ascii_grid(const std::string &path, int rows, int cols, const std::vector<long> &values,
                      long nodata = -9999, double x_res = 10.0, double y_res = 10.0);

struct float_raster {
    int rows = 0;
    int cols = 0;
    std::vector<float> cells;
    double geotransform[6] = {};
    std::string projection;
    std::string band_description;
    std::map<std::string, std::string> metadata; // dataset items of the default domain
    bool has_nodata = false;
    double nodata = 0.0;
};

// Reads band 1 of a raster as single-precision cells; fails the test on error.
float_raster read_float_raster(const std::string &path);

// Reads a whole file's bytes.
std::string file_bytes(const std::string &path);
