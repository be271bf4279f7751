// Small rasters for the raster layer's tests.
#include "raster_test_files.h"

#include <gtest/gtest.h>

#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace raster_test {
namespace {

// CSLAddString copies the item and may move the list, so its result replaces the pointer each
// time. No items give a null pointer, which GDAL takes as an empty list. The caller frees the
// result with CSLDestroy.
char **string_list(const std::vector<std::string> &items) {
    char **list = nullptr;
    for (const std::string &item : items)
        list = CSLAddString(list, item.c_str());
    return list;
}

// The condition's GDAL call has run before this body, so the last error message is the reason GDAL
// gave for that failure.
void require(bool condition, const std::string &what) {
    if (!condition)
        throw std::runtime_error(what + ": " + CPLGetLastErrorMsg());
}

// Fills a dataset's band (and mask) from a fixture.
void fill(GDALDataset &dataset, const fixture &raster) {
    GDALRasterBand *band = dataset.GetRasterBand(1);
    // The coordinate system is tied to the transform: a fixture without a transform gets neither.
    if (raster.transform != nullptr) {
        double transform[6];
        std::copy(raster.transform, raster.transform + 6, transform);
        require(dataset.SetGeoTransform(transform) == CE_None, "set geotransform");
        OGRSpatialReference crs;
        require(crs.importFromEPSG(grid_epsg) == OGRERR_NONE, "EPSG code");
        require(dataset.SetSpatialRef(&crs) == CE_None, "set coordinate system");
    }
    if (raster.nodata)
        require(band->SetNoDataValue(*raster.nodata) == CE_None, "set nodata");
    if (raster.signed_bytes) {
        // Passing the int8 buffer as GDT_Byte moves the bits unchanged into a Byte band, so -1 is
        // stored as 255. Written from doubles, -1 would be clamped to 0. The values must lie
        // within -128 to 127 for the cast.
        std::vector<std::int8_t> bytes(raster.values.size());
        std::transform(raster.values.begin(), raster.values.end(), bytes.begin(),
                       [](double value) { return static_cast<std::int8_t>(value); });
        require(band->RasterIO(GF_Write, 0, 0, raster.cols, raster.rows, bytes.data(), raster.cols,
                               raster.rows, GDT_Byte, 0, 0, nullptr) == CE_None,
                "write signed bytes");
    } else {
        // RasterIO takes a non-const buffer even when it writes to the file, so the const
        // fixture's values are copied, as its mask is below.
        std::vector<double> values = raster.values;
        require(band->RasterIO(GF_Write, 0, 0, raster.cols, raster.rows, values.data(), raster.cols,
                               raster.rows, GDT_Float64, 0, 0, nullptr) == CE_None,
                "write values");
    }
    if (!raster.mask.empty()) {
        // The mask must exist before GetMaskBand can return one to write to; a 0 in it marks a
        // null cell, as in expected_cell.
        require(band->CreateMaskBand(GMF_PER_DATASET) == CE_None, "create mask");
        std::vector<std::uint8_t> mask = raster.mask;
        require(band->GetMaskBand()->RasterIO(GF_Write, 0, 0, raster.cols, raster.rows, mask.data(),
                                              raster.cols, raster.rows, GDT_Byte, 0, 0,
                                              nullptr) == CE_None,
                "write mask");
    }
}

} // namespace

void write_geotiff(const std::string &path, const fixture &raster) {
    GDALAllRegister();
    std::vector<std::string> options = raster.options;
    // The Byte type alone does not say that its values are signed; this creation option marks the
    // band so, and fill supplies the matching bits.
    if (raster.signed_bytes)
        options.push_back("PIXELTYPE=SIGNEDBYTE");
    char **list = string_list(options);
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    dataset_ptr dataset(
        driver->Create(path.c_str(), raster.cols, raster.rows, 1, raster.type, list));
    // Freed before the check, so that the exception from a failed Create does not leak the list.
    CSLDestroy(list);
    require(dataset != nullptr, "create " + path);
    fill(*dataset, raster);
}

void write_ascii_grid(const std::string &path, const fixture &raster) {
    GDALAllRegister();
    // The AAIGrid driver can only copy an existing dataset, not create an empty one to fill, so
    // the fixture is staged in memory first.
    GDALDriver *memory = GetGDALDriverManager()->GetDriverByName("MEM");
    dataset_ptr staged(memory->Create("", raster.cols, raster.rows, 1, raster.type, nullptr));
    require(staged != nullptr, "create in memory");
    fill(*staged, raster);
    GDALDriver *ascii = GetGDALDriverManager()->GetDriverByName("AAIGrid");
    // Cells that are not square make the driver warn that it writes DX and DY.
    CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
    // TRUE asks for a strict copy, which fails rather than drop what the format cannot hold. The
    // quiet handler only silences the output: the last error is still kept for the message of
    // `require`.
    dataset_ptr written(
        ascii->CreateCopy(path.c_str(), staged.get(), TRUE, nullptr, nullptr, nullptr));
    require(written != nullptr, "write " + path);
}

// Works out the int cell that a fixture's value should be read as, with INT_MIN for null. The mask
// is asked first, so a masked cell is null whatever its value.
int expected_cell(const fixture &raster, std::size_t index) {
    if (!raster.mask.empty() && raster.mask[index] == 0)
        return INT_MIN;
    const double value = raster.values[index];
    // NaN needs its own test, because it compares unequal even to a nodata value of NaN.
    if (std::isnan(value) || (raster.nodata && value == *raster.nodata))
        return INT_MIN;
    // Truncation goes toward zero: 3.7 gives 3 and -3.7 gives -3.
    return static_cast<int>(std::trunc(value));
}

dataset_ptr open_dataset(const std::string &path) {
    GDALAllRegister();
    // Without GDAL_OF_UPDATE the dataset is opened read-only. A failed open gives a null pointer,
    // which the caller has to test.
    return dataset_ptr(GDALDataset::FromHandle(
        GDALOpenEx(path.c_str(), GDAL_OF_RASTER, nullptr, nullptr, nullptr)));
}

// Returns the stored values row by row, converted to double; neither nodata nor a mask is applied,
// so null cells show what the file holds.
std::vector<double> read_values(const std::string &path) {
    dataset_ptr dataset = open_dataset(path);
    require(dataset != nullptr, "open " + path);
    const int cols = dataset->GetRasterXSize();
    const int rows = dataset->GetRasterYSize();
    std::vector<double> values(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows));
    require(dataset->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, cols, rows, values.data(), cols,
                                                rows, GDT_Float64, 0, 0, nullptr) == CE_None,
            "read " + path);
    return values;
}

} // namespace raster_test
