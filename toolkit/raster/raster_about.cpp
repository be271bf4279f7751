// The raster library's start-up: what it adds to --version and to the help
// (the GDAL version it runs with and the environment variables it reads),
// and its check of new rasters, which the parser runs on every output.
#include <string>

#include <gdal.h>

#include "gis.h"
#include "new_raster/new_raster.h"

void Rast_describe_library(void) {
    // Kept until the process has ended, as G_add_version_text asks.
    static const std::string *const gdal_version =
        new std::string(std::string("GDAL ") + GDALVersionInfo("RELEASE_NAME"));
    G_add_version_text(gdal_version->c_str());
    G_add_environment_variable(
        "KORVANE_CREATE_OPTIONS",
        G_lib_text(
            "Creation options of the output raster, as space-separated KEY=VALUE items of its GDAL "
            "driver; each item replaces the default of its key, the other defaults stay (for "
            "GeoTIFF: tiled, DEFLATE-compressed, BigTIFF when needed). Example: "
            "KORVANE_CREATE_OPTIONS=\"COMPRESS=LZW TILED=NO\"."));
    G_add_environment_variable(
        "KORVANE_OUTPUT_FORMAT",
        G_lib_text(
            "GDAL driver short name of the output raster, e.g. COG; default: from the output "
            "name's extension, GeoTIFF otherwise."));
    G_set_new_raster_check(korvane_raster::new_raster::check);
}
