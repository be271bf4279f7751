// Opening a raster for reading, and the cell types and nulls of its band.
#include "raster_gdal.h"

#include "gis.h"

#include <cpl_conv.h>
#include <cpl_error.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace korvane_raster {

// Returns null on failure, the reason left in GDAL's error state for gdal_error_text. The reset
// keeps an earlier call's message from being taken for this one's.
dataset_ptr open_for_reading(const char *name, int threads) {
    ensure_gdal();
    CPLErrorReset();
    // A pipe, device or socket would block the open or change as it is read.
    if (const std::string local = local_file_of(name); !local.empty() && is_special_file(local)) {
        // Raised through GDAL's own error path, so a caller handles this refusal like a failed
        // open.
        CPLError(CE_Failure, CPLE_OpenFailed, "%s", special_file_text(local).c_str());
        return nullptr;
    }
    // The options array points into this string, which therefore has to live until GDALOpenEx
    // returns.
    const std::string threads_item = "NUM_THREADS=" + std::to_string(threads);
    const char *threaded_options[] = {threads_item.c_str(), nullptr};
    const char *const *open_options = nullptr;
    if (threads > 1) {
        // Only drivers that declare the option get it: others would warn.
        GDALDriverH driver = nullptr;
        {
            quiet_gdal_errors quiet;
            driver = GDALIdentifyDriverEx(name, GDAL_OF_RASTER, nullptr, nullptr);
        }
        if (driver != nullptr && decodes_on_threads(*GDALDriver::FromHandle(driver)))
            open_options = threaded_options;
        // The quiet handler stops the reporting, but GDAL still records a last error; one left by
        // the identification must not pass for the reason of a failed open.
        CPLErrorReset();
    }
    GDALDatasetH handle =
        GDALOpenEx(name, GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, nullptr,
                   open_options, nullptr);
    return dataset_ptr(GDALDataset::FromHandle(handle));
}

bool is_line_oriented(const GDALDataset &dataset) {
    const GDALDriver *driver = const_cast<GDALDataset &>(dataset).GetDriver();
    if (driver == nullptr)
        return false;
    static const char *const text_drivers[] = {"AAIGrid", "GRASSASCIIGrid", "XYZ", "ISG", "GSAG"};
    const char *driver_name = const_cast<GDALDriver *>(driver)->GetDescription();
    for (const char *text_driver : text_drivers)
        if (std::strcmp(driver_name, text_driver) == 0)
            return true;
    return false;
}

// Integers of every width listed become CELL_TYPE. Any other type, such as a complex one, returns
// false and leaves *cell_type unset.
bool cell_type_of(GDALDataType type, RASTER_MAP_TYPE *cell_type) {
    switch (type) {
    case GDT_Byte:
    case GDT_UInt16:
    case GDT_Int16:
    case GDT_UInt32:
    case GDT_Int32:
    case GDT_UInt64:
    case GDT_Int64:
        *cell_type = CELL_TYPE;
        return true;
    case GDT_Float32:
        *cell_type = FCELL_TYPE;
        return true;
    case GDT_Float64:
        *cell_type = DCELL_TYPE;
        return true;
    default:
        return false;
    }
}

// Such a band reports GDT_Byte although its bytes are signed: a stored 200 stands for -56.
bool holds_signed_bytes(GDALRasterBand &band) {
    if (band.GetRasterDataType() != GDT_Byte)
        return false;
    const char *pixel_type = band.GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
    return pixel_type != nullptr && EQUAL(pixel_type, "SIGNEDBYTE");
}

null_source null_source_of(GDALRasterBand &band) {
    null_source nulls;
    int has = FALSE;
    const GDALDataType type = band.GetRasterDataType();
    // A double holds integers exactly only up to 2^53: a nodata of 9007199254740993 would come
    // back as 9007199254740992 and match the wrong cells. So 64-bit bands use the getters of their
    // own type.
    if (type == GDT_Int64) {
        nulls.nodata_i64 = band.GetNoDataValueAsInt64(&has);
    } else if (type == GDT_UInt64) {
        nulls.nodata_u64 = band.GetNoDataValueAsUInt64(&has);
    } else {
        nulls.nodata = band.GetNoDataValue(&has);
    }
    nulls.has_nodata = has != FALSE;
    // A nodata-only mask is the comparison above; reading GDAL's mask band for
    // it would decode every block twice.
    const int flags = band.GetMaskFlags();
    // The flags are compared whole, so only a mask made from nodata alone is skipped; an alpha or
    // per-dataset mask is kept. GDAL owns the mask band, so the result must not be used after the
    // dataset closes.
    if ((flags & GMF_ALL_VALID) == 0 && flags != GMF_NODATA)
        nulls.mask = band.GetMaskBand();
    return nulls;
}

} // namespace korvane_raster
