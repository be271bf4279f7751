// Tiny raster files for the tests.
#include "grid_files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <stdexcept>
#include <unistd.h>

#include <gdal_priv.h>
#include <gtest/gtest.h>

// Makes scratch directories, writes ASCII grids as plain text and reads rasters back through GDAL
// for comparison. This constructor lets mkdtemp replace the six X's with a unique suffix, while
// the other derives a name that a test and its death-test child both arrive at. child_ tells the
// destructor whether the directory is its own to remove. read_float_raster copies what it needs
// into a float_raster, so the dataset is closed by the time expect_identical_cells looks at the
// cells.
scratch_directory::scratch_directory() {
    std::string pattern =
        (std::filesystem::path(testing::TempDir()) / "uflen_test_XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("cannot create a scratch directory");
    path_ = name.data();
}

scratch_directory::scratch_directory(const std::string &death_test_name) {
    // gtest sets this flag only in a process that it started to run a death test.
    child_ = !GTEST_FLAG_GET(internal_run_death_test).empty();
    // The child's parent is the test itself, so both use the same number: test 4711 and its child
    // 4712 both get the suffix _4711.
    const long long owner = child_ ? getppid() : getpid();
    path_ = std::filesystem::path(testing::TempDir()) /
            ("uflen_test_" + death_test_name + "_" + std::to_string(owner));
    if (!child_) {
        // Process ids are reused, so a directory left by an earlier run could otherwise bring its
        // old files into this test.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
}

scratch_directory::~scratch_directory() {
    if (child_)
        return;
    // The overload with an error code reports a failed removal without throwing; an exception
    // leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string scratch_directory::file(const std::string &name) const {
    return (path_ / name).string();
}

std::vector<std::string> scratch_directory::listing() const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    // directory_iterator promises no order, so a test can compare the list only once it is sorted.
    std::sort(names.begin(), names.end());
    return names;
}

void write_ascii_grid(const std::string &path, int rows, int cols, const std::vector<long> &values,
                      long nodata, double x_res, double y_res) {
    if (values.size() != static_cast<size_t>(rows) * static_cast<size_t>(cols))
        throw std::invalid_argument("grid values do not match its size");
    std::ofstream out(path);
    out << "ncols " << cols << "\nnrows " << rows << "\nxllcorner 500000\nyllcorner 4000000\n";
    // Cells of 10 by 10 give the single line "cellsize 10"; 10 by 20 give "dx 10" and "dy 20".
    if (x_res == y_res)
        out << "cellsize " << x_res << "\n";
    else
        out << "dx " << x_res << "\ndy " << y_res << "\n";
    out << "NODATA_value " << nodata << "\n";
    for (int row = 0; row < rows; row++) {
        for (int col = 0; col < cols; col++)
            out << (col ? " " : "") << values[static_cast<size_t>(row) * cols + col];
        out << "\n";
    }
    // An error in opening or in an earlier write stays in the stream's state, so one test after
    // the loop sees it.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

float_raster read_float_raster(const std::string &path) {
    GDALAllRegister();
    float_raster result;
    std::unique_ptr<GDALDataset> dataset(
        GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!dataset) {
        ADD_FAILURE() << "cannot open " << path;
        // ADD_FAILURE does not stop the caller, which gets a raster of 0 rows, 0 columns and no
        // cells.
        return result;
    }
    result.rows = dataset->GetRasterYSize();
    result.cols = dataset->GetRasterXSize();
    if (dataset->GetGeoTransform(result.geotransform) != CE_None)
        ADD_FAILURE() << "no geotransform in " << path;
    result.projection = dataset->GetProjectionRef();
    GDALRasterBand *band = dataset->GetRasterBand(1);
    result.band_description = band->GetDescription();
    int has_nodata = 0;
    result.nodata = band->GetNoDataValue(&has_nodata);
    result.has_nodata = has_nodata != 0;
    if (char **items = dataset->GetMetadata())
        for (char **item = items; *item; item++) {
            // CPLParseNameValue allocates the key, which is freed on each turn; the metadata list
            // itself belongs to the dataset and is not freed.
            char *key = nullptr;
            const char *value = CPLParseNameValue(*item, &key);
            if (key && value)
                result.metadata[key] = value;
            CPLFree(key);
        }
    result.cells.resize(static_cast<size_t>(result.rows) * static_cast<size_t>(result.cols));
    if (band->RasterIO(GF_Read, 0, 0, result.cols, result.rows, result.cells.data(), result.cols,
                       result.rows, GDT_Float32, 0, 0, nullptr) != CE_None)
        ADD_FAILURE() << "cannot read " << path;
    return result;
}

// A path that cannot be opened gives an empty string, as an empty file does.
std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void expect_identical_cells(const std::vector<float_raster> &rasters) {
    for (size_t i = 1; i < rasters.size(); i++) {
        // The sizes must agree first, because memcmp reads as many bytes from each raster as the
        // first one holds.
        ASSERT_EQ(rasters[i].cells.size(), rasters[0].cells.size()) << i;
        // Comparing bits lets equal NaN patterns match, which == would not, and tells 0.0 from
        // -0.0.
        EXPECT_EQ(std::memcmp(rasters[0].cells.data(), rasters[i].cells.data(),
                              rasters[0].cells.size() * sizeof(float)),
                  0)
            << i;
    }
}
