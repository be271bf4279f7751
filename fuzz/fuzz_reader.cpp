// Fuzz target of the flow direction reader: the input bytes are a raster file
// held in GDAL's in-memory file system, read with read_direction in a format
// chosen by the input's last byte. The reader either returns a grid, which
// then goes through the engine and the null marking and is released, or ends
// the run through G_fatal_error, which here throws back into the target
// instead of ending the process.
//
// Only the GeoTIFF and ESRI ASCII grid drivers are left registered: the
// target is the reader and the raster layer, not every GDAL format (VRT in
// particular could name files of the machine).
//
// The raster layer's region is set once, by the first raster it opens, and
// never reset: a later raster on another grid is refused. So the region is
// set here at start-up from an 8 x 8 grid of unit cells with its origin at
// (0, 8), and every seed lies on that grid.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <omp.h>
#include <sanitizer/lsan_interface.h>

#include "direction_reader.h"
#include "flow_length.h"
#include "gis.h"
#include "gis_private.h"
#include "length_writer.h"
#include "raster.h"

namespace {

constexpr const char *fuzz_file = "/vsimem/fuzz.tif";
constexpr const char *region_file = "/vsimem/region.asc";
constexpr const char *formats[] = {"auto",   "degree", "45degree", "power2",
                                   "taudem", "saga",   "whitebox", "custom"};
constexpr const char *custom_encoding = "1,2,4,8,16,32,64,128";

struct fatal_error {};

// Registered before each call that may fail; G_fatal_error removes a handler
// before running it, so it runs at most once per registration.
void throw_fatal(void *) { throw fatal_error{}; }

// Runs `call`, returning false when it ended in G_fatal_error.
template <typename F> bool survives(F &&call) {
    G_add_error_handler(throw_fatal, nullptr);
    try {
        call();
    } catch (const fatal_error &) {
        return false;
    }
    G_remove_error_handler(throw_fatal, nullptr);
    return true;
}

void write_memory_file(const char *name, const void *data, size_t size) {
    VSIUnlink(name);
    auto *copy = static_cast<GByte *>(CPLMalloc(size > 0 ? size : 1));
    if (size > 0)
        std::memcpy(copy, data, size);
    VSIFCloseL(VSIFileFromMemBuffer(name, copy, static_cast<vsi_l_offset>(size), TRUE));
}

void keep_only_drivers(const char *first, const char *second) {
    GDALDriverManager *manager = GetGDALDriverManager();
    for (int i = manager->GetDriverCount() - 1; i >= 0; --i) {
        GDALDriver *driver = manager->GetDriver(i);
        const char *name = driver->GetDescription();
        if (std::strcmp(name, first) != 0 && std::strcmp(name, second) != 0) {
            manager->DeregisterDriver(driver);
            delete driver;
        }
    }
}

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    G_gisinit("uflen");
    korvane_gis::set_verbosity(korvane_gis::VERBOSITY_QUIET);
    omp_set_num_threads(2);
    CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");

    // Opening the first raster sets the region and registers GDAL's
    // drivers; the drivers are pruned afterwards, as registering them again
    // would bring the others back.
    std::string region =
        "ncols 8\nnrows 8\nxllcorner 0\nyllcorner 0\ncellsize 1\nNODATA_value -1\n";
    for (int row = 0; row < 8; row++)
        region += "-1 -1 -1 -1 -1 -1 -1 -1\n";
    write_memory_file(region_file, region.data(), region.size());
    if (!survives([] { Rast_close(Rast_open_old(region_file, "")); }))
        std::abort();
    VSIUnlink(region_file);
    keep_only_drivers("GTiff", "AAIGrid");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    write_memory_file(fuzz_file, data, size);
    const char *format = formats[size > 0 ? data[size - 1] % 8 : 0];

    // A fatal error abandons the reader's blocks, as the process would end
    // there; they are not leaks of the reader. Its release on success is
    // checked by the test suite under the leak checker.
    raster_map *map = nullptr;
    __lsan_disable();
    const bool read = survives([&] { map = read_direction(fuzz_file, format, custom_encoding); });
    __lsan_enable();
    if (!read) {
        // The raster it had opened, if any, is the only one open: slot 0.
        survives([] { Rast_close(0); });
        VSIUnlink(fuzz_file);
        return 0;
    }

    check(map->map_type == FCELL_TYPE && map->cell_size == sizeof(float));
    check(map->rows == Rast_window_rows() && map->cols == Rast_window_cols());
    check(map->null_value == -2147483648.0);
    const size_t cells = static_cast<size_t>(map->rows) * static_cast<size_t>(map->cols);
    bool *was_null = new bool[cells];
    for (size_t i = 0; i < cells; i++) {
        check(std::isfinite(map->cells[i]));
        was_null[i] = map->cells[i] == 0.0f;
    }

    uflen_leastmem(*map);
    check(map->null_value == -1.0);
    for (size_t i = 0; i < cells; i++) {
        const float value = map->cells[i];
        // Null stays null; every other cell is a length (at least 0) or
        // unresolved (below -1).
        check(was_null[i] ? value == -1.0f : (value >= 0.0f || value < -1.0f));
    }
    nullify_raster_map(map);
    for (size_t i = 0; i < cells; i++)
        check(was_null[i] == std::isnan(map->cells[i]));
    delete[] was_null;
    free_raster_map(map);
    VSIUnlink(fuzz_file);
    return 0;
}
