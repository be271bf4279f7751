// render_flow_length: draws an upstream flow length raster as a PNG that a
// person can read at a glance (the lengths on a logarithmic colour ramp over
// a light shaded relief, nulls transparent, a legend in metres).
//
//   render_flow_length LENGTHS.tif PICTURE.png [SHRINK [PATHS]]
//
// SHRINK (default 1) draws one pixel per SHRINK x SHRINK cells, with the
// longest length among them, so that rivers stay visible in a small picture.
// PATHS, a vector dataset of uflen-lfp's longest flow paths, is drawn over it.
#include <cpl_conv.h>
#include <gdal_priv.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "picture.h"

namespace {

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "render_flow_length: %s: %s\n", what.c_str(), CPLGetLastErrorMsg());
    std::exit(EXIT_FAILURE);
}

struct dataset_closer {
    void operator()(GDALDataset *dataset) const { GDALClose(dataset); }
};
using dataset_owner = std::unique_ptr<GDALDataset, dataset_closer>;

// Band 1 of the raster in metres, NaN where null.
length_grid read_lengths(const char *name, double transform[6]) {
    dataset_owner dataset(GDALDataset::Open(name, GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!dataset)
        fail(std::string("cannot open ") + name);
    GDALRasterBand *band = dataset->GetRasterBand(1);
    if (band == nullptr || dataset->GetGeoTransform(transform) != CE_None)
        fail(std::string("no band or no georeferencing in ") + name);
    length_grid grid;
    grid.cols = band->GetXSize();
    grid.rows = band->GetYSize();
    grid.x_res = std::abs(transform[1]);
    grid.y_res = std::abs(transform[5]);
    grid.cells.resize(static_cast<size_t>(grid.cols) * grid.rows);
    if (band->RasterIO(GF_Read, 0, 0, grid.cols, grid.rows, grid.cells.data(), grid.cols, grid.rows,
                       GDT_Float32, 0, 0, nullptr) != CE_None)
        fail(std::string("cannot read ") + name);
    int has_nodata = 0;
    const double nodata = band->GetNoDataValue(&has_nodata);
    if (has_nodata && !std::isnan(nodata))
        for (float &cell : grid.cells)
            if (cell == static_cast<float>(nodata))
                cell = std::numeric_limits<float>::quiet_NaN();
    return grid;
}

// One cell per `shrink` x `shrink` block: the longest length of the block,
// an unresolved value where the block has one, NaN where all are null.
length_grid shrunk(const length_grid &grid, int shrink) {
    if (shrink <= 1)
        return grid;
    length_grid small;
    small.cols = (grid.cols + shrink - 1) / shrink;
    small.rows = (grid.rows + shrink - 1) / shrink;
    small.x_res = grid.x_res * shrink;
    small.y_res = grid.y_res * shrink;
    small.cells.assign(static_cast<size_t>(small.cols) * small.rows,
                       std::numeric_limits<float>::quiet_NaN());
    for (int row = 0; row < grid.rows; ++row)
        for (int col = 0; col < grid.cols; ++col) {
            const float length = grid.at(col, row);
            float &kept =
                small.cells[static_cast<size_t>(row / shrink) * small.cols + col / shrink];
            if (std::isnan(length) || kept < -1)
                continue;
            if (std::isnan(kept) || length < -1 || length > kept)
                kept = length;
        }
    return small;
}

void write_png(const picture &image, const char *name) {
    GDALDriver *memory = GetGDALDriverManager()->GetDriverByName("MEM");
    GDALDriver *png = GetGDALDriverManager()->GetDriverByName("PNG");
    if (memory == nullptr || png == nullptr)
        fail("GDAL lacks its MEM or PNG driver");
    dataset_owner canvas(memory->Create("", image.width, image.height, 4, GDT_Byte, nullptr));
    if (!canvas)
        fail("cannot make the picture in memory");
    // The pixels hold r, g, b, a interleaved: band b starts at byte b.
    int bands[4] = {1, 2, 3, 4};
    if (canvas->RasterIO(GF_Write, 0, 0, image.width, image.height,
                         const_cast<rgba *>(image.pixels.data()), image.width, image.height,
                         GDT_Byte, 4, bands, sizeof(rgba),
                         static_cast<GSpacing>(sizeof(rgba)) * image.width, 1, nullptr) != CE_None)
        fail("cannot fill the picture");
    canvas->GetRasterBand(4)->SetColorInterpretation(GCI_AlphaBand);
    const char *options[] = {"ZLEVEL=9", nullptr};
    dataset_owner written(
        png->CreateCopy(name, canvas.get(), FALSE, const_cast<char **>(options), nullptr, nullptr));
    if (!written)
        fail(std::string("cannot write ") + name);
    // A failure while the file is flushed and closed is a failed write.
    CPLErrorReset();
    GDALClose(written.release());
    if (CPLGetLastErrorType() >= CE_Failure)
        fail(std::string("cannot finish ") + name);
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr,
                     "Usage: render_flow_length LENGTHS.tif PICTURE.png [SHRINK [PATHS]]\n");
        return EXIT_FAILURE;
    }
    const int shrink = argc >= 4 ? std::atoi(argv[3]) : 1;
    if (shrink < 1) {
        std::fprintf(stderr, "render_flow_length: SHRINK must be a positive integer\n");
        return EXIT_FAILURE;
    }
    GDALAllRegister();
    CPLSetConfigOption("GDAL_PAM_ENABLED", "NO"); // no .aux.xml beside the PNG
    double transform[6];
    const length_grid grid = shrunk(read_lengths(argv[1], transform), shrink);
    const log_scale scale = scale_of(grid);
    picture image = draw_lengths(grid, scale);
    if (argc == 5 && !draw_paths(image, argv[4], transform, shrink))
        fail(std::string("cannot read the paths of ") + argv[4]);
    draw_legend(image, scale);
    write_png(image, argv[2]);
    return EXIT_SUCCESS;
}
