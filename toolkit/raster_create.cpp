// Creating a new raster: the driver, its creation options, and the temporary
// file that becomes the raster only once it is complete.
//
// A new raster "<dir>/<stem><ext>" is written as "<dir>/<stem>.<pid>.tmp<ext>"
// (drivers that cannot write rows one by one first get a staging GeoTIFF
// "<dir>/<stem>.<pid>.stage.tif", copied to the temporary name at close). At
// close every file of the temporary dataset (sidecars included) is renamed
// onto the final name. A run that ends through G_fatal_error before that
// removes every file with those prefixes, so an earlier raster of that name
// stays as it was.
#include "raster_state.h"

#include "gis.h"

#include <cpl_conv.h>
#include <cpl_string.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <unistd.h>

namespace korvane_raster {
namespace {

namespace fs = std::filesystem;

bool driver_can(GDALDriver *driver, const char *capability) {
    const char *value = driver->GetMetadataItem(capability);
    return value != nullptr && EQUAL(value, "YES");
}

bool lists_extension(GDALDriver *driver, const std::string &extension) {
    const char *listed = driver->GetMetadataItem(GDAL_DMD_EXTENSIONS);
    if (listed == nullptr)
        listed = driver->GetMetadataItem(GDAL_DMD_EXTENSION);
    if (listed == nullptr)
        return false;
    const string_list items(CSLTokenizeString2(listed, " ", 0));
    return CSLFindString(items.get(), extension.c_str()) >= 0;
}

GDALDriver *geotiff_driver() {
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (driver == nullptr)
        G_fatal_error(_("GDAL has no GeoTIFF driver"));
    return driver;
}

// The driver of the extension: GeoTIFF for .tif and for extensions that no
// raster driver claims; else the first writing driver that lists it, one that
// writes rows preferred over one that only copies.
GDALDriver *driver_for(const char *name, const std::string &extension) {
    std::string lowered = extension.empty() ? "" : extension.substr(1);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered.empty() || lowered == "tif" || lowered == "tiff")
        return geotiff_driver();
    GDALDriverManager *manager = GetGDALDriverManager();
    GDALDriver *copying = nullptr;
    bool claimed = false;
    for (int i = 0; i < manager->GetDriverCount(); ++i) {
        GDALDriver *driver = manager->GetDriver(i);
        if (!driver_can(driver, GDAL_DCAP_RASTER) || !lists_extension(driver, lowered))
            continue;
        claimed = true;
        if (driver_can(driver, GDAL_DCAP_CREATE))
            return driver;
        if (copying == nullptr && driver_can(driver, GDAL_DCAP_CREATECOPY))
            copying = driver;
    }
    if (copying != nullptr)
        return copying;
    if (claimed)
        G_fatal_error(_("No GDAL driver writes rasters with the extension %s (raster <%s>)"),
                      extension.c_str(), name);
    return geotiff_driver();
}

// GeoTIFF defaults: tiles of 256 by 256 cells (a strip of tiles and the
// driver's compression jobs stay small), DEFLATE with the predictor that suits
// the cell type, BigTIFF when the file may exceed 4 GiB, compression on every
// processor.
string_list geotiff_options(RASTER_MAP_TYPE type) {
    char **options = nullptr;
    options = CSLAddString(options, "TILED=YES");
    options = CSLAddString(options, "BLOCKXSIZE=256");
    options = CSLAddString(options, "BLOCKYSIZE=256");
    options = CSLAddString(options, "COMPRESS=DEFLATE");
    options = CSLAddString(options, type == CELL_TYPE ? "PREDICTOR=2" : "PREDICTOR=3");
    options = CSLAddString(options, "BIGTIFF=IF_SAFER");
    options = CSLAddString(options, "NUM_THREADS=ALL_CPUS");
    return string_list(options);
}

// KORVANE_CREATE_OPTIONS, when set and not blank, replaces the default
// creation options: space-separated KEY=VALUE items.
bool user_options(string_list *options) {
    const char *text = std::getenv("KORVANE_CREATE_OPTIONS");
    if (text == nullptr)
        return false;
    string_list items(CSLTokenizeString2(text, " \t", 0));
    if (CSLCount(items.get()) == 0)
        return false;
    for (char **item = items.get(); *item != nullptr; ++item) {
        const char *equals = std::strchr(*item, '=');
        if (equals == nullptr || equals == *item)
            G_fatal_error(_("KORVANE_CREATE_OPTIONS: <%s> is not a KEY=VALUE item"), *item);
    }
    *options = std::move(items);
    return true;
}

// Removes the files in a directory whose names are the prefix or begin with the
// prefix and a dot. Reports nothing: it also runs on the way out of a failed run.
void remove_files_with_prefix(const std::string &directory, const std::string &prefix) {
    std::error_code error;
    const fs::path where = directory.empty() ? fs::path(".") : fs::path(directory);
    std::vector<fs::path> doomed;
    for (fs::directory_iterator entry(where, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string file = entry->path().filename().string();
        if (file == prefix ||
            (file.size() > prefix.size() && file.compare(0, prefix.size(), prefix) == 0 &&
             file[prefix.size()] == '.'))
            doomed.push_back(entry->path());
    }
    for (const fs::path &path : doomed)
        fs::remove(path, error);
}

// Error handler: a run that fails leaves no part of a new raster behind.
void discard_output(void *closure) {
    raster_descriptor &raster = *static_cast<raster_descriptor *>(closure);
    quiet_gdal_errors quiet;
    if (raster.dataset) {
        raster.dataset->MarkSuppressOnClose();
        raster.dataset.reset();
    }
    remove_files_with_prefix(raster.files.directory, raster.files.temp_prefix);
    if (!raster.files.stage_name.empty())
        remove_files_with_prefix(raster.files.directory, raster.files.stage_prefix);
}

std::string joined(const std::string &directory, const std::string &file) {
    return directory.empty() ? file : (fs::path(directory) / file).string();
}

// Refuses an output whose directory is missing or not writable, or that exists
// while overwriting was not asked for.
void check_destination(const char *name) {
    if (const char *problem = G_new_file_problem(name); *problem != '\0')
        G_fatal_error("%s", problem);
    std::error_code error;
    if (fs::exists(fs::symlink_status(name, error)) && !G_check_overwrite())
        G_fatal_error(_("Raster <%s> already exists; use --overwrite to replace it"), name);
}

void name_files(raster_descriptor &raster, const char *name) {
    output_files &files = raster.files;
    const fs::path path(name);
    const std::string pid = std::to_string(static_cast<long long>(getpid()));
    const std::string stem = path.stem().string();
    files.final_name = name;
    files.directory = path.parent_path().string();
    files.extension = path.extension().string();
    files.final_stem = joined(files.directory, stem);
    files.temp_prefix = stem + "." + pid + ".tmp";
    files.temp_name = joined(files.directory, files.temp_prefix + files.extension);
    files.stage_prefix = stem + "." + pid + ".stage";
}

// Files of the previous raster of that name that the new one would not
// replace (an old .aux.xml beside a new GeoTIFF): they would describe the new
// raster wrongly, so they go.
void remove_stale_files(const output_files &files, const std::vector<std::string> &incoming) {
    std::error_code error;
    if (!fs::exists(files.final_name, error))
        return;
    string_list old_files;
    {
        quiet_gdal_errors quiet;
        GDALDatasetH old = GDALOpenEx(files.final_name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                                      nullptr, nullptr, nullptr);
        if (old == nullptr)
            return;
        old_files.reset(GDALGetFileList(old));
        GDALClose(old);
    }
    const auto normal = [](const std::string &path) {
        std::error_code ignored;
        return fs::absolute(path, ignored).lexically_normal();
    };
    for (char **file = old_files.get(); file != nullptr && *file != nullptr; ++file) {
        const fs::path old_file = normal(*file);
        bool replaced = false;
        for (const std::string &target : incoming)
            replaced = replaced || old_file == normal(target);
        if (!replaced)
            fs::remove(old_file, error);
    }
}

// Renames every file of the temporary dataset onto the final name, the main
// file last so that the raster appears only with its sidecars in place.
void move_into_place(const raster_descriptor &raster) {
    const output_files &files = raster.files;
    std::error_code error;
    const fs::path where = files.directory.empty() ? fs::path(".") : fs::path(files.directory);
    std::vector<std::pair<std::string, std::string>> moves;
    for (fs::directory_iterator entry(where, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string file = entry->path().filename().string();
        if (file == files.temp_prefix + files.extension)
            continue;
        if (file.size() > files.temp_prefix.size() &&
            file.compare(0, files.temp_prefix.size(), files.temp_prefix) == 0 &&
            file[files.temp_prefix.size()] == '.')
            moves.emplace_back(joined(files.directory, file),
                               files.final_stem + file.substr(files.temp_prefix.size()));
    }
    if (error)
        G_fatal_error(_("Unable to list directory <%s> to complete raster <%s>: %s"),
                      where.string().c_str(), files.final_name.c_str(), error.message().c_str());
    moves.emplace_back(files.temp_name, files.final_name);

    std::vector<std::string> incoming;
    for (const auto &move : moves)
        incoming.push_back(move.second);
    remove_stale_files(files, incoming);

    for (const auto &[from, to] : moves)
        if (std::rename(from.c_str(), to.c_str()) != 0)
            G_fatal_error(_("Unable to rename <%s> to <%s>: %s"), from.c_str(), to.c_str(),
                          std::strerror(errno));
}

// Closes a dataset that was written; a failure of the last flush is a failed write.
void close_written(dataset_ptr &dataset, const char *name) {
    gdal_failure_watch watch;
    dataset->FlushCache(true);
    dataset.reset();
    if (watch.failed())
        G_fatal_error(_("Unable to write raster <%s>: %s"), name, gdal_error_text().c_str());
}

} // namespace

void finish_output(raster_descriptor &raster) {
    output_files &files = raster.files;
    write_remaining_rows(raster);
    raster.band = nullptr;
    close_written(raster.dataset, files.final_name.c_str());

    if (!files.stage_name.empty()) {
        dataset_ptr staged = open_for_reading(files.stage_name.c_str(), true);
        if (!staged)
            G_fatal_error(_("Unable to reopen the staging file of raster <%s>: %s"),
                          files.final_name.c_str(), gdal_error_text().c_str());
        gdal_failure_watch watch;
        dataset_ptr copy(files.final_driver->CreateCopy(files.temp_name.c_str(), staged.get(),
                                                        FALSE, files.copy_options.get(), nullptr,
                                                        nullptr));
        if (!copy || watch.failed())
            G_fatal_error(_("Unable to write raster <%s> with the GDAL driver %s: %s"),
                          files.final_name.c_str(), files.final_driver->GetDescription(),
                          gdal_error_text().c_str());
        close_written(copy, files.final_name.c_str());
        staged.reset();
        remove_files_with_prefix(files.directory, files.stage_prefix);
    }

    move_into_place(raster);
    if (files.cleanup_registered) {
        G_remove_error_handler(discard_output, &raster);
        files.cleanup_registered = false;
    }
}

} // namespace korvane_raster

using namespace korvane_raster;

int Rast_open_new(const char *name, RASTER_MAP_TYPE type) {
    ensure_gdal();
    if (type != CELL_TYPE && type != FCELL_TYPE && type != DCELL_TYPE)
        G_fatal_error(_("Unable to create raster <%s>: %d is not a cell type"), name, type);
    if (name == nullptr || name[0] == '\0')
        G_fatal_error(_("Unable to create a raster without a name"));
    const region_grid &region = current_region();

    auto raster = std::make_unique<raster_descriptor>();
    raster_descriptor &created = *raster;
    created.name = name;
    created.is_new = true;
    created.map_type = type;
    created.rows = region.head.rows;
    created.cols = region.head.cols;
    name_files(created, name);
    output_files &files = created.files;
    check_destination(name);

    files.final_driver = driver_for(name, files.extension);
    string_list chosen;
    const bool from_user = user_options(&chosen);
    GDALDriver *writer = files.final_driver;
    std::string written_name = files.temp_name;
    string_list write_options;
    if (driver_can(files.final_driver, GDAL_DCAP_CREATE)) {
        if (from_user)
            write_options = std::move(chosen);
        else if (files.final_driver == geotiff_driver())
            write_options = geotiff_options(type);
    } else {
        // Row by row into a GeoTIFF, copied with the final driver at close.
        writer = geotiff_driver();
        files.stage_name = joined(files.directory, files.stage_prefix + ".tif");
        written_name = files.stage_name;
        write_options = geotiff_options(type);
        files.copy_options = std::move(chosen);
    }

    G_add_error_handler(discard_output, &created);
    files.cleanup_registered = true;

    const GDALDataType cell_type = type == CELL_TYPE    ? GDT_Int32
                                   : type == FCELL_TYPE ? GDT_Float32
                                                        : GDT_Float64;
    gdal_failure_watch watch;
    created.dataset.reset(writer->Create(written_name.c_str(), created.cols, created.rows, 1,
                                         cell_type, write_options.get()));
    if (!created.dataset || watch.failed())
        G_fatal_error(_("Unable to create raster <%s> with the GDAL driver %s: %s"), name,
                      writer->GetDescription(), gdal_error_text().c_str());
    created.band = created.dataset->GetRasterBand(1);
    double transform[6];
    std::copy(region.transform, region.transform + 6, transform);
    if (region.georeferenced && created.dataset->SetGeoTransform(transform) != CE_None)
        G_fatal_error(_("Unable to set the geotransform of raster <%s>: %s"), name,
                      gdal_error_text().c_str());
    if (region.crs && created.dataset->SetSpatialRef(region.crs.get()) != CE_None)
        G_fatal_error(_("Unable to set the coordinate system of raster <%s>: %s"), name,
                      gdal_error_text().c_str());
    const double nodata = type == CELL_TYPE ? static_cast<double>(INT_MIN) : std::nan("");
    if (created.band->SetNoDataValue(nodata) != CE_None)
        G_fatal_error(_("Unable to set the null value of raster <%s>: %s"), name,
                      gdal_error_text().c_str());

    prepare_output_strips(created);
    // The descriptor's address is what the error handler holds: the table
    // keeps descriptors by pointer, so it does not move.
    return add_descriptor(std::move(raster));
}
