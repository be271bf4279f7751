// Direction rasters with a geotransform and a coordinate system.
#include "georeferenced_files.h"
#include "gdal_dataset.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

namespace {

// Gives the dataset the geotransform and the coordinate system, where set.
void georeference(GDALDataset &dataset, const std::string &path, const double *transform,
                  const std::string &crs) {
    if (transform != nullptr) {
        // A mutable copy, because SetGeoTransform takes a pointer to non-const doubles.
        double copy[6];
        std::copy(transform, transform + 6, copy);
        if (dataset.SetGeoTransform(copy) != CE_None)
            throw std::runtime_error("cannot set the geotransform of " + path);
    }
    if (!crs.empty()) {
        OGRSpatialReference reference;
        // The || stops at a text that GDAL cannot read, so a half-set reference does not reach the
        // dataset.
        if (reference.SetFromUserInput(crs.c_str()) != OGRERR_NONE ||
            dataset.SetSpatialRef(&reference) != CE_None)
            throw std::runtime_error("cannot set the coordinate system " + crs);
    }
}

} // namespace

// Failures throw instead of being recorded, so a test does not go on with an incomplete file; the
// owning pointer closes the dataset on that way out too.
void write_georeferenced_grid(const std::string &path, int rows, int cols,
                              const std::vector<long> &values, const double *transform,
                              const std::string &crs) {
    // RasterIO below reads rows * cols cells from the buffer and would run past the end of a
    // shorter vector.
    if (values.size() != static_cast<size_t>(rows) * static_cast<size_t>(cols))
        throw std::invalid_argument("grid values do not match its size");
    GDALAllRegister();
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    std::unique_ptr<GDALDataset, dataset_closer> dataset(
        driver->Create(path.c_str(), cols, rows, 1, GDT_Int16, nullptr));
    if (!dataset)
        throw std::runtime_error("cannot create " + path);
    georeference(*dataset, path, transform, crs);
    GDALRasterBand *band = dataset->GetRasterBand(1);
    band->SetNoDataValue(-32768);
    // GDT_Int32 describes a buffer of int, not long. GDAL then converts to the band's Int16 and
    // clamps, so 40000 would be stored as 32767.
    std::vector<int> cells(values.begin(), values.end());
    if (band->RasterIO(GF_Write, 0, 0, cols, rows, cells.data(), cols, rows, GDT_Int32, 0, 0,
                       nullptr) != CE_None)
        throw std::runtime_error("cannot write " + path);
}

void georeferenced_copy(const std::string &from, const std::string &to, const double *transform,
                        const std::string &crs) {
    GDALAllRegister();
    std::unique_ptr<GDALDataset, dataset_closer> source(
        GDALDataset::Open(from.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!source)
        throw std::runtime_error("cannot open " + from);
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    // FALSE turns strict copying off, so the driver may leave out what a GeoTIFF cannot hold
    // instead of failing.
    std::unique_ptr<GDALDataset, dataset_closer> copy(
        driver->CreateCopy(to.c_str(), source.get(), FALSE, nullptr, nullptr, nullptr));
    if (!copy)
        throw std::runtime_error("cannot copy " + from + " to " + to);
    // CreateCopy has already carried over the source's georeferencing, so this replaces only what
    // is given: a null transform or an empty crs keeps that of the source.
    georeference(*copy, to, transform, crs);
}
