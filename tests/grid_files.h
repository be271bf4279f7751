// Tiny raster files for the tests: ESRI ASCII grids written as text, and
// rasters read back through GDAL.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// A new empty directory, removed with its contents at the end of its scope.
//
// Death tests run their statement in a child that executes the test from its
// start again; a directory named for such a test is the same in the test and
// in its children, so that the child works on the files that the test wrote
// and the test sees what the child left. Only the test creates and removes it.
class scratch_directory {
  public:
    scratch_directory();
    explicit scratch_directory(const std::string &death_test_name);
    ~scratch_directory();
    bool in_death_test_child() const { return child_; }
    scratch_directory(const scratch_directory &) = delete;
    scratch_directory &operator=(const scratch_directory &) = delete;

    std::string file(const std::string &name) const;
    std::vector<std::string> listing() const; // file names, sorted

  private:
    std::filesystem::path path_;
    bool child_ = false;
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

// Expects every raster to hold the first one's cells bit for bit.
void expect_identical_cells(const std::vector<float_raster> &rasters);

// Reads a whole file's bytes.
std::string file_bytes(const std::string &path);
