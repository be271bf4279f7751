// Creating a new raster, and its life after Rast_close until it is committed.
//
// The raster is written into its private working files (raster_output_files
// .cpp). Rast_close writes its last rows and flushes them but keeps the
// dataset open: the title and the history that follow by name go into the
// same dataset, and only Rast_write_history (or, for a module that stores no
// history, the successful end of the process) closes it and commits its
// files onto the final name. A fatal error before that removes them.
#include "raster_private.h"

#include "gis.h"

#include <algorithm>
#include <cmath>

#include <cpl_string.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane_raster {
namespace {

namespace fs = std::filesystem;

// Closed new rasters waiting for their metadata; never destroyed, as the
// process's exit removes what is left.
std::vector<std::unique_ptr<new_raster>> &waiting() {
    static auto *const list = new std::vector<std::unique_ptr<new_raster>>;
    return *list;
}

// Error handler: a run that fails leaves no part of a new raster behind,
// and a raster waiting for its metadata is never committed.
void discard_new_raster(void *closure) {
    new_raster &raster = *static_cast<new_raster *>(closure);
    {
        quiet_gdal_errors quiet;
        if (raster.dataset) {
            raster.dataset->MarkSuppressOnClose();
            raster.dataset.reset();
        }
    }
    discard_work_files(raster.files);
    std::erase_if(waiting(), [&](const auto &held) { return held.get() == &raster; });
}

// Closes a dataset that was written; a failure of the last flush is a failed
// write. Returns why it failed, or "".
std::string close_written(dataset_ptr &dataset, const std::string &name) {
    gdal_failure_watch watch;
    dataset->FlushCache(true);
    dataset.reset();
    if (watch.failed())
        return G_format_text(G_lib_text("Unable to write raster <%s>: %s"), name.c_str(),
                             gdal_error_text().c_str());
    return {};
}

// The metadata of a dataset about to be closed, to be found again in its
// files: a driver may keep it in a sidecar that cannot be saved (a full disk,
// a name too long, GDAL_PAM_ENABLED=NO), which GDAL reports only as a
// warning.
struct stored_metadata {
    string_list items;
    std::string description;
    std::string unit;
};

// The title and history items set on the dataset, and its band's description.
stored_metadata metadata_of(GDALDataset &dataset) {
    char **items = nullptr;
    for (char **item = dataset.GetMetadata(); item != nullptr && *item != nullptr; ++item)
        if (std::strncmp(*item, "TITLE=", 6) == 0 || std::strncmp(*item, "HISTORY_", 8) == 0)
            items = CSLAddString(items, *item);
    GDALRasterBand *band = dataset.GetRasterBand(1);
    return {string_list(items), band->GetDescription(), band->GetUnitType()};
}

// Checks the stored metadata and gives the files of the written dataset.
std::string metadata_problem(const output_files &files, const stored_metadata &expected,
                             std::vector<std::string> &declared) {
    dataset_ptr written = open_for_reading(files.work_name.c_str());
    bool kept = written && written->GetRasterCount() >= 1 &&
                expected.description == written->GetRasterBand(1)->GetDescription() &&
                expected.unit == written->GetRasterBand(1)->GetUnitType();
    for (char **item = expected.items.get(); kept && item != nullptr && *item != nullptr; ++item) {
        char *key = nullptr;
        const char *value = CPLParseNameValue(*item, &key);
        const char *found = key != nullptr ? written->GetMetadataItem(key) : nullptr;
        kept = found != nullptr && value != nullptr && std::strcmp(found, value) == 0;
        CPLFree(key);
    }
    std::string problem;
    if (kept)
        declared = declared_work_files(files, *written, problem);
    if (kept)
        return problem;
    return G_format_text(G_lib_text("Unable to store the title and history of raster <%s>: %s"),
                         files.final_name.c_str(), gdal_error_text().c_str());
}

// Stops a run halfway through a copy where a test asks for it.
int CPL_STDCALL copy_progress(double done, const char * /*message*/, void *reached) {
    bool &halfway = *static_cast<bool *>(reached);
    if (!halfway && done >= 0.5) {
        halfway = true;
        pause_point("copy");
    }
    return TRUE;
}

// Closes the dataset, copies it into the final format for drivers that only
// copy (GDAL's temporary files of the copy in the private directory), checks
// that its metadata was stored, and commits the files that the dataset
// declares. Returns why it failed, or "" (either way the working files are
// gone).
std::string complete(new_raster &raster) {
    output_files &files = raster.files;
    const stored_metadata expected = metadata_of(*raster.dataset);
    std::string problem = close_written(raster.dataset, files.final_name);
    if (problem.empty() && raster.format.copies) {
        // Read back on as many threads as the run has.
        dataset_ptr staged = open_for_reading(
            files.stage_name.c_str(), gdal_threads_for(std::numeric_limits<long long>::max()));
        const private_temporaries temporaries(files);
        gdal_failure_watch watch;
        bool halfway = false;
        dataset_ptr copy(staged ? raster.format.driver->CreateCopy(
                                      files.work_name.c_str(), staged.get(), FALSE,
                                      raster.format.options.get(), copy_progress, &halfway)
                                : nullptr);
        if (!copy || watch.failed())
            problem =
                G_format_text(G_lib_text("Unable to write raster <%s> with the GDAL driver %s: %s"),
                              files.final_name.c_str(), raster.format.driver->GetDescription(),
                              gdal_error_text().c_str());
        else
            problem = close_written(copy, files.final_name);
        staged.reset();
        std::error_code ignored;
        for (fs::directory_iterator entry(files.work_dir, ignored), end; !ignored && entry != end;
             entry.increment(ignored))
            if (entry->path().filename().string().rfind(staging_file, 0) == 0)
                fs::remove(entry->path(), ignored);
    }
    std::vector<std::string> declared;
    if (problem.empty())
        problem = metadata_problem(files, expected, declared);
    if (problem.empty())
        problem = written_grid_problem(files, raster.format);
    if (problem.empty())
        return commit_work_files(files, declared);
    discard_work_files(files);
    return problem;
}

// Commits one waiting raster and forgets it; a failure ends the run.
void commit(std::vector<std::unique_ptr<new_raster>>::iterator at) {
    std::unique_ptr<new_raster> raster = std::move(*at);
    waiting().erase(at);
    G_remove_error_handler(discard_new_raster, raster.get());
    const std::string problem = complete(*raster);
    if (!problem.empty())
        G_fatal_error("%s", problem.c_str());
}

// A raster still waiting for its history when the process ends is never
// committed: at exit GDAL can no longer be used safely (its per-thread
// coordinate system context is already gone), so its files are only
// removed, and a warning says so.
void discard_at_exit() {
    for (const std::unique_ptr<new_raster> &raster : waiting()) {
        G_warning(
            G_lib_text("Raster <%s> was not stored: the run ended before its history was written"),
            raster->files.final_name.c_str());
        discard_work_files(raster->files);
    }
}

auto find_waiting(const char *name) {
    return std::find_if(waiting().begin(), waiting().end(),
                        [&](const auto &raster) { return raster->files.final_name == name; });
}

void create_dataset(new_raster &created, RASTER_MAP_TYPE type, int rows, int cols) {
    output_files &files = created.files;
    GDALDriver *writer = created.format.driver;
    string_list stage;
    const char *const *options = created.format.options.get();
    std::string written = files.work_name;
    if (created.format.copies) {
        // Row by row into a GeoTIFF, copied with the final driver at the commit.
        writer = GetGDALDriverManager()->GetDriverByName("GTiff");
        files.stage_name = files.work_dir + "/" + staging_file;
        written = files.stage_name;
        stage = staging_options(type, rows, cols);
        options = stage.get();
    }
    const GDALDataType cell_type = type == CELL_TYPE    ? GDT_Int32
                                   : type == FCELL_TYPE ? GDT_Float32
                                                        : GDT_Float64;
    const private_temporaries temporaries(files);
    gdal_failure_watch watch;
    created.dataset.reset(
        writer->Create(written.c_str(), cols, rows, 1, cell_type, const_cast<char **>(options)));
    if (!created.dataset || watch.failed())
        G_fatal_error(G_lib_text("Unable to create raster <%s> with the GDAL driver %s: %s"),
                      files.final_name.c_str(), writer->GetDescription(),
                      gdal_error_text().c_str());
}

// The grid, coordinate system and null value of the current region.
void describe_grid(new_raster &created, RASTER_MAP_TYPE type) {
    const region_grid &region = current_region();
    const char *name = created.files.final_name.c_str();
    GDALDataset &dataset = *created.dataset;
    double transform[6];
    std::copy(region.transform, region.transform + 6, transform);
    if (region.georeferenced && dataset.SetGeoTransform(transform) != CE_None)
        G_fatal_error(G_lib_text("Unable to set the geotransform of raster <%s>: %s"), name,
                      gdal_error_text().c_str());
    if (region.crs && dataset.SetSpatialRef(region.crs.get()) != CE_None)
        G_fatal_error(G_lib_text("Unable to set the coordinate system of raster <%s>: %s"), name,
                      gdal_error_text().c_str());
    const double nodata =
        type == CELL_TYPE ? static_cast<double>(INT_MIN) : created.format.float_null;
    if (dataset.GetRasterBand(1)->SetNoDataValue(nodata) != CE_None)
        G_fatal_error(G_lib_text("Unable to set the null value of raster <%s>: %s"), name,
                      gdal_error_text().c_str());
}

} // namespace

void finish_output(raster_descriptor &raster) {
    write_remaining_rows(raster);
    raster.band = nullptr;
    gdal_failure_watch watch;
    raster.created->dataset->FlushCache(false);
    if (watch.failed())
        G_fatal_error(G_lib_text("Unable to write raster <%s>: %s"), raster.name.c_str(),
                      gdal_error_text().c_str());
    waiting().push_back(std::move(raster.created));
    static const bool exit_discard = std::atexit(discard_at_exit) == 0;
    if (!exit_discard)
        G_fatal_error(G_lib_text("Unable to register the removal of unfinished rasters at exit"));
}

GDALDataset *uncommitted_dataset(const char *name) {
    if (GDALDataset *parts = uncommitted_parts_dataset(name))
        return parts;
    const auto found = find_waiting(name);
    return found == waiting().end() ? nullptr : (*found)->dataset.get();
}

void commit_new_raster(const char *name) {
    commit_parts(name);
    if (const auto found = find_waiting(name); found != waiting().end())
        commit(found);
}

} // namespace korvane_raster

using namespace korvane_raster;

int Rast_open_new(const char *name, RASTER_MAP_TYPE type) {
    ensure_gdal();
    // Rows are compressed on GDAL's threads while the module writes them.
    release_loop_workers();
    if (type != CELL_TYPE && type != FCELL_TYPE && type != DCELL_TYPE)
        G_fatal_error(G_lib_text("Unable to create raster <%s>: %d is not a cell type"), name,
                      type);
    if (name == nullptr || name[0] == '\0')
        G_fatal_error(G_lib_text("Unable to create a raster without a name"));
    if (const char *problem = G_new_file_problem(name); *problem != '\0')
        G_fatal_error("%s", problem);
    if (find_waiting(name) != waiting().end())
        G_fatal_error(G_lib_text("Raster <%s> is already being written"), name);
    const region_grid &region = current_region();

    auto created = std::make_unique<new_raster>();
    if (const std::string problem =
            choose_output_format(name, type, region.head.rows, region.head.cols, created->format);
        !problem.empty())
        G_fatal_error("%s", problem.c_str());
    created->files = output_files_for(name);
    make_work_files(created->files);
    G_add_error_handler(discard_new_raster, created.get());
    create_dataset(*created, type, region.head.rows, region.head.cols);
    describe_grid(*created, type);
    pause_point("write");

    auto raster = std::make_unique<raster_descriptor>();
    raster->name = name;
    raster->is_new = true;
    raster->map_type = type;
    raster->rows = region.head.rows;
    raster->cols = region.head.cols;
    raster->band = created->dataset->GetRasterBand(1); // the dataset stays with the new raster
    const output_files &files = created->files;
    raster->out.writeback =
        early_writeback(created->format.copies ? files.stage_name : files.work_name);
    if (type != CELL_TYPE)
        raster->out.float_null = created->format.float_null;
    raster->created = std::move(created);
    prepare_output_strips(*raster);
    return add_descriptor(std::move(raster));
}

namespace {

// A nameless file for reading and writing in the directory `directory`,
// only for its owner: O_TMPFILE, or where the file system has none a new
// file of the name `fallback` removed at once. -1 with errno set on failure.
int nameless_file(int directory, const std::string &fallback) {
    int scratch = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (scratch >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return scratch;
    scratch = openat(directory, fallback.c_str(),
                     O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (scratch >= 0 && unlinkat(directory, fallback.c_str(), 0) != 0) {
        const int error = errno;
        close(scratch);
        errno = error;
        scratch = -1;
    }
    return scratch;
}

} // namespace

int Rast_open_scratch(int descriptor) {
    raster_descriptor &raster = descriptor_of(descriptor, "Rast_open_scratch");
    if (!raster.created)
        G_fatal_error(G_lib_text("Raster <%s> is not a new raster"), raster.name.c_str());
    const int scratch =
        nameless_file(raster.created->files.work_fd, ".scratch-" + std::to_string(getpid()));
    if (scratch < 0)
        G_fatal_error(G_lib_text("Unable to create a scratch file beside raster <%s>: %s"),
                      raster.name.c_str(), std::strerror(errno));
    pause_point("scratch");
    return scratch;
}

int Rast_open_scratch_beside(const char *name) {
    const std::filesystem::path path(name);
    const std::string directory = path.has_parent_path() ? path.parent_path().string() : ".";
    const int held = open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int scratch = -1;
    if (held >= 0) {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        scratch =
            nameless_file(held, ".scratch-" + std::string(host) + "-" + std::to_string(getpid()));
        const int error = errno;
        close(held);
        errno = error;
    }
    if (scratch < 0)
        G_fatal_error(G_lib_text("Unable to create a scratch file beside raster <%s>: %s"), name,
                      std::strerror(errno));
    return scratch;
}
