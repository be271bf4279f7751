// State that the raster layer's files share: the current region and the
// table of open rasters with their strip buffers.
#pragma once

#include "raster.h"
#include "raster_gdal.h"

#include <ogr_spatialref.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace korvane_raster {

struct spatial_ref_releaser {
    void operator()(OGRSpatialReference *ref) const { ref->Release(); }
};
using spatial_ref_ptr = std::unique_ptr<OGRSpatialReference, spatial_ref_releaser>;

// The current region with what the output needs to be written on the same
// grid: the geotransform and coordinate system of the raster that set it.
struct region_grid {
    Cell_head head{};
    double transform[6] = {0, 1, 0, 0, 0, -1};
    bool georeferenced = false;
    spatial_ref_ptr crs; // null when the raster has none
};

// The first raster opened for reading sets the region; a later one must lie on
// the same grid. Either failure ends the run naming the raster.
void adopt_region(const char *name, GDALDataset &dataset);

// The region; ends the run when no raster has set it yet.
const region_grid &current_region();

// Rows of an input raster, held one strip at a time in the band's own type.
struct input_strips {
    GDALDataType native_type = GDT_Unknown;
    bool signed_bytes = false;    // a Byte band of signed values
    std::size_t native_bytes = 0; // bytes per cell
    null_source nulls;
    int strip_rows = 0; // rows per strip
    int first_row = -1; // first row held, -1 before the first read
    int held_rows = 0;  // rows held
    std::unique_ptr<std::byte[]> values;
    std::unique_ptr<std::uint8_t[]> mask; // only with a mask band
};

// Rows of an output raster, gathered into a strip in the raster's own type and
// handed to GDAL a strip at a time. Where the driver compresses blocks on its
// own threads (GeoTIFF), the strip is laid out block by block and each block
// goes straight to the driver, bypassing GDAL's block cache: the driver copies
// it into a compression job, so the strip is free again at once and no second
// copy of it waits in the cache.
struct output_strips {
    GDALDataType type = GDT_Unknown;
    std::size_t cell_bytes = 0;
    int strip_rows = 0;
    int first_row = 0; // row of the strip's first row
    int next_row = 0;  // the next row that Rast_put_row writes
    bool by_blocks = false;
    int block_cols = 0; // with by_blocks: the band's block size
    int block_rows = 0;
    int blocks_across = 0;
    std::unique_ptr<std::byte[]> values;
    std::unique_ptr<std::byte[]> converted; // one row, for rows of another cell type
};

// Where a new raster is written until it is complete, and how it gets there.
struct output_files {
    std::string final_name;   // the caller's name
    std::string directory;    // of the final name; "" for the working directory
    std::string final_stem;   // final name without its extension
    std::string extension;    // with its dot, or ""
    std::string temp_prefix;  // file-name prefix of the temporary dataset's files
    std::string temp_name;    // the temporary dataset, renamed onto final_name
    std::string stage_prefix; // file-name prefix of the staging GeoTIFF's files
    std::string stage_name;   // staging GeoTIFF for drivers that only copy, else ""
    GDALDriver *final_driver = nullptr;
    string_list copy_options; // creation options of the final copy
    bool cleanup_registered = false;
};

struct raster_descriptor {
    std::string name;
    bool is_new = false;
    RASTER_MAP_TYPE map_type = CELL_TYPE;
    int rows = 0;
    int cols = 0;
    dataset_ptr dataset;
    GDALRasterBand *band = nullptr;
    input_strips in;
    output_strips out;
    output_files files;
};

// Descriptor table: a descriptor is an index into it.
int add_descriptor(std::unique_ptr<raster_descriptor> descriptor);
raster_descriptor &descriptor_of(int descriptor, const char *caller);
void remove_descriptor(int descriptor);

// Strip sizes: a strip aims at target bytes in whole block rows and never
// exceeds cap bytes, with at least one row. Tests lower them to get many
// strips out of tiny rasters.
struct strip_limits {
    std::size_t target_bytes;
    std::size_t cap_bytes;
};
strip_limits get_strip_limits();
void set_strip_limits(strip_limits limits);

// Strip set-up and the end of writing (raster_rows.cpp).
void prepare_input_strips(raster_descriptor &raster);
void prepare_output_strips(raster_descriptor &raster);
void write_remaining_rows(raster_descriptor &raster);

// Completes a new raster: closes it, copies it for drivers that only copy and
// renames it onto its final name (raster_create.cpp).
void finish_output(raster_descriptor &raster);

} // namespace korvane_raster
