// Opening rasters for reading, and closing.
#include "raster_private.h"

#include "gis.h"

#include <cpl_vsi.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace korvane_raster {
namespace {

// Reads the last block, so that a file cut short ends the run when it is
// opened rather than after most of it has been read. Skipped where that block
// is large, or where reaching it means parsing the whole file.
void probe_last_block(const char *name, GDALDataset &dataset, GDALRasterBand &band,
                      std::size_t native_bytes) {
    if (is_line_oriented(dataset))
        return;
    int block_cols = 0;
    int block_rows = 0;
    band.GetBlockSize(&block_cols, &block_rows);
    const std::size_t block_bytes =
        static_cast<std::size_t>(block_cols) * static_cast<std::size_t>(block_rows) * native_bytes;
    if (block_cols <= 0 || block_rows <= 0 || block_bytes > (std::size_t{16} << 20))
        return;
    const int last_x = (band.GetXSize() - 1) / block_cols;
    const int last_y = (band.GetYSize() - 1) / block_rows;
    auto block = new_buffer<std::byte>(block_bytes, G_lib_text("the last block"));
    gdal_failure_watch watch;
    if (band.ReadBlock(last_x, last_y, block.get()) != CE_None || watch.failed())
        G_fatal_error(G_lib_text("Unable to read raster <%s>: %s"), name,
                      gdal_error_text().c_str());
}

// The files a dataset names (a VRT's sources) are read later, as cells are
// read: a pipe or device among them would block the run.
void check_named_files(const char *name, GDALDataset &dataset) {
    const string_list files(dataset.GetFileList());
    for (char **file = files.get(); file != nullptr && *file != nullptr; ++file)
        if (const std::string local = local_file_of(*file);
            !local.empty() && is_special_file(local))
            G_fatal_error(
                G_lib_text("Unable to open raster <%s>: it reads <%s>, which is not a regular "
                           "file (a pipe, device or socket)"),
                name, *file);
}

// Raw formats (ENVI, EHdr and the like) read the cells that their header
// places beyond the end of the data file as zeros: a file cut short is
// refused when it is opened. Offsets may be negative (rows stored bottom up),
// so the extent is taken over the corners of every band.
void check_raw_size(const char *name, GDALDataset &dataset) {
    GDALDataset::RawBinaryLayout layout;
    if (!dataset.GetRawBinaryLayout(layout))
        return;
    VSIStatBufL status;
    if (VSIStatL(layout.osRawFilename.c_str(), &status) != 0)
        return;
    const long double cell = GDALGetDataTypeSizeBytes(layout.eDataType);
    const long double steps[3] = {
        static_cast<long double>(dataset.GetRasterXSize() - 1) * layout.nPixelOffset,
        static_cast<long double>(dataset.GetRasterYSize() - 1) * layout.nLineOffset,
        static_cast<long double>(dataset.GetRasterCount() - 1) * layout.nBandOffset};
    long double lowest = static_cast<long double>(layout.nImageOffset);
    long double highest = lowest + cell;
    for (const long double step : steps) {
        lowest += std::min(step, 0.0L);
        highest += std::max(step, 0.0L);
    }
    if (lowest < 0 || highest > static_cast<long double>(status.st_size))
        G_fatal_error(
            G_lib_text("Raster <%s> is cut short: its data file <%s> has %lld bytes, but its "
                       "header places cells up to byte %.0Lf"),
            name, layout.osRawFilename.c_str(), static_cast<long long>(status.st_size), highest);
}

// A strip that spans several blocks is decoded on GDAL's threads, one a
// block at most: the raster is opened again with them, now that the first
// open has told its layout. A raster read a block at a time starts none.
void open_decoding_threads(raster_descriptor &raster) {
    GDALDriver *driver = raster.dataset->GetDriver();
    const int threads = gdal_threads_for(blocks_per_strip(raster));
    if (threads <= 1 || driver == nullptr || !decodes_on_threads(*driver))
        return;
    dataset_ptr threaded = open_for_reading(raster.name.c_str(), threads);
    if (!threaded)
        G_fatal_error(G_lib_text("Unable to open raster <%s>: %s"), raster.name.c_str(),
                      gdal_error_text().c_str());
    if (threaded->GetRasterCount() < 1)
        G_fatal_error(G_lib_text("Raster <%s> has no band"), raster.name.c_str());
    raster.band = threaded->GetRasterBand(1);
    raster.in.nulls = null_source_of(*raster.band);
    raster.dataset = std::move(threaded);
}

// The local files the dataset reads, as they are now.
std::vector<file_identity> identities_of(GDALDataset &dataset) {
    std::vector<file_identity> files;
    for (const std::string &path : files_read_by(dataset)) {
        file_identity identity;
        if (identify_file(path, identity))
            files.push_back(identity);
    }
    return files;
}

} // namespace

bool identify_file(const std::string &path, file_identity &identity) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return false;
    identity = {path,
                static_cast<std::uint64_t>(status.st_dev),
                static_cast<std::uint64_t>(status.st_ino),
                static_cast<std::int64_t>(status.st_size),
                static_cast<std::int64_t>(status.st_mtim.tv_sec),
                static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
    return true;
}

} // namespace korvane_raster

using namespace korvane_raster;

int Rast_open_old(const char *name, const char * /*qualifier: always empty*/) {
    if (const std::string blocking = blocking_file(name); !blocking.empty())
        G_fatal_error(G_lib_text("Unable to open raster <%s>: %s"), name,
                      special_file_text(blocking).c_str());
    dataset_ptr dataset = open_for_reading(name);
    if (!dataset) {
        std::error_code error;
        if (std::filesystem::is_directory(name, error))
            G_fatal_error(G_lib_text("Unable to open raster <%s>: it is a directory (%s)"), name,
                          gdal_error_text().c_str());
        G_fatal_error(G_lib_text("Unable to open raster <%s>: %s"), name,
                      gdal_error_text().c_str());
    }
    if (dataset->GetRasterCount() < 1)
        G_fatal_error(G_lib_text("Raster <%s> has no band"), name);

    GDALRasterBand *band = dataset->GetRasterBand(1);
    const GDALDataType native_type = band->GetRasterDataType();
    RASTER_MAP_TYPE map_type = CELL_TYPE;
    if (!cell_type_of(native_type, &map_type))
        G_fatal_error(G_lib_text("Raster <%s> has cells of type %s, which have no cell type here"),
                      name, GDALGetDataTypeName(native_type));

    check_named_files(name, *dataset);
    check_raw_size(name, *dataset);
    if (adopt_region(name, *dataset))
        check_outputs_on_region(current_region(), *dataset);

    auto raster = std::make_unique<raster_descriptor>();
    raster->name = name;
    raster->map_type = map_type;
    raster->rows = dataset->GetRasterYSize();
    raster->cols = dataset->GetRasterXSize();
    raster->band = band;
    raster->in.native_type = native_type;
    raster->in.signed_bytes = holds_signed_bytes(*band);
    raster->in.native_bytes = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(native_type));
    raster->in.nulls = null_source_of(*band);
    probe_last_block(name, *dataset, *band, raster->in.native_bytes);
    raster->files = identities_of(*dataset);
    raster->dataset = std::move(dataset);
    prepare_input_strips(*raster);
    open_decoding_threads(*raster);
    return add_descriptor(std::move(raster));
}

void Rast_check_unchanged(int descriptor) {
    pause_point("reread");
    const raster_descriptor &raster = descriptor_of(descriptor, "Rast_check_unchanged");
    for (const file_identity &opened : raster.files) {
        file_identity now;
        if (!identify_file(opened.path, now) || !(now == opened))
            G_fatal_error(G_lib_text("Raster <%s> changed while it was read: <%s> was rewritten, "
                                     "replaced or removed since it was opened, so the result "
                                     "would mix two rasters"),
                          raster.name.c_str(), opened.path.c_str());
    }
}

RASTER_MAP_TYPE Rast_get_map_type(int descriptor) {
    return descriptor_of(descriptor, "Rast_get_map_type").map_type;
}

void Rast_close(int descriptor) {
    raster_descriptor &raster = descriptor_of(descriptor, "Rast_close");
    if (raster.is_new)
        finish_output(raster);
    remove_descriptor(descriptor);
}
