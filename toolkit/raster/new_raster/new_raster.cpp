// A new raster's life: its checks before any work, its creation in its
// private files (raster_output_files.cpp), the end of its rows, and its
// commit onto the final name or its discard.
//
// Rast_close writes the last rows and flushes them but keeps the dataset
// open: the title and the history that follow by name go into the same
// dataset. Only Rast_commit_new_raster, which the module calls at its
// successful end, closes it, reads it back and commits its files onto the
// final name. A fatal error before that removes them, and so does the end
// of a process that never commits it (with a warning).
#include "new_raster.h"

#include "gis.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <cpl_string.h>

namespace korvane_raster {
namespace {

namespace fs = std::filesystem;

// Outputs that passed the parser's check, tried again on the real grid once
// the region is known.
std::vector<std::string> &checked_outputs() {
    static auto *const names = new std::vector<std::string>;
    return *names;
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

// Removes GDAL's leftovers of the copy from the private directory.
void remove_staging_files(const output_files &files) {
    std::error_code ignored;
    for (fs::directory_iterator entry(files.work_dir, ignored), end; !ignored && entry != end;
         entry.increment(ignored))
        if (entry->path().filename().string().rfind(staging_file, 0) == 0)
            fs::remove(entry->path(), ignored);
}

} // namespace

const char *new_raster::check(const char *name) {
    thread_local std::string problem;
    problem = output_trial_problem(name);
    if (problem.empty())
        checked_outputs().emplace_back(name);
    return problem.c_str();
}

void new_raster::check_on_region(const region_grid &region, GDALDataset &input) {
    for (const std::string &name : checked_outputs())
        if (const std::string problem = output_trial_problem(name.c_str(), region, input);
            !problem.empty())
            G_fatal_error("%s", problem.c_str());
    checked_outputs().clear();
}

void check_outputs_on_region(const region_grid &region, GDALDataset &input) {
    new_raster::check_on_region(region, input);
}

new_raster &new_raster::create(const char *name, RASTER_MAP_TYPE type) {
    const region_grid &region = current_region();
    std::unique_ptr<new_raster> created(new new_raster(name));
    if (const std::string problem =
            choose_output_format(name, type, region.head.rows, region.head.cols, created->format_);
        !problem.empty())
        G_fatal_error("%s", problem.c_str());
    auto &raster = static_cast<new_raster &>(hold_output(std::move(created)));
    raster.make_files();
    raster.create_dataset(type, region.head.rows, region.head.cols);
    raster.describe_grid(type);
    pause_point("write");
    return raster;
}

new_raster *new_raster::being_written(const char *name) {
    new_output *held = held_output(name);
    return held != nullptr && !held->files().vector ? static_cast<new_raster *>(held) : nullptr;
}

const std::string &new_raster::written_file() const {
    return format_.copies ? files_.stage_name : files_.work_name;
}

void new_raster::create_dataset(RASTER_MAP_TYPE type, int rows, int cols) {
    GDALDriver *writer = format_.driver;
    string_list stage;
    const char *const *options = format_.options.get();
    if (format_.copies) {
        // Row by row into a GeoTIFF, copied with the final driver at the commit.
        writer = GetGDALDriverManager()->GetDriverByName("GTiff");
        files_.stage_name = files_.work_dir + "/" + staging_file;
        stage = staging_options(type, rows, cols);
        options = stage.get();
    }
    const GDALDataType cell_type = type == CELL_TYPE    ? GDT_Int32
                                   : type == FCELL_TYPE ? GDT_Float32
                                                        : GDT_Float64;
    const private_temporaries temporaries(files_);
    gdal_failure_watch watch;
    dataset_.reset(writer->Create(written_file().c_str(), cols, rows, 1, cell_type,
                                  const_cast<char **>(options)));
    if (!dataset_ || watch.failed())
        G_fatal_error(G_lib_text("Unable to create raster <%s> with the GDAL driver %s: %s"),
                      name().c_str(), writer->GetDescription(), gdal_error_text().c_str());
}

// The grid, coordinate system and null value of the current region.
void new_raster::describe_grid(RASTER_MAP_TYPE type) {
    const region_grid &region = current_region();
    const char *raster_name = name().c_str();
    double transform[6];
    std::copy(region.transform, region.transform + 6, transform);
    if (region.georeferenced && dataset_->SetGeoTransform(transform) != CE_None)
        G_fatal_error(G_lib_text("Unable to set the geotransform of raster <%s>: %s"), raster_name,
                      gdal_error_text().c_str());
    if (region.crs && dataset_->SetSpatialRef(region.crs.get()) != CE_None)
        G_fatal_error(G_lib_text("Unable to set the coordinate system of raster <%s>: %s"),
                      raster_name, gdal_error_text().c_str());
    const double nodata = type == CELL_TYPE ? static_cast<double>(INT_MIN) : format_.float_null;
    if (band().SetNoDataValue(nodata) != CE_None)
        G_fatal_error(G_lib_text("Unable to set the null value of raster <%s>: %s"), raster_name,
                      gdal_error_text().c_str());
}

void new_raster::close_rows() {
    gdal_failure_watch watch;
    dataset_->FlushCache(false);
    if (watch.failed())
        G_fatal_error(G_lib_text("Unable to write raster <%s>: %s"), name().c_str(),
                      gdal_error_text().c_str());
    closed_ = true;
}

void new_raster::commit() {
    if (!closed_)
        G_fatal_error(G_lib_text("Raster <%s> is still open: close it before its commit"),
                      name().c_str());
    const std::unique_ptr<new_output> released = release_output(*this);
    const std::string problem = complete();
    if (!problem.empty())
        G_fatal_error("%s", problem.c_str());
}

// Closes the dataset, copies it into the final format for drivers that only
// copy (GDAL's temporary files of the copy in the private directory), checks
// that its metadata was stored, and commits the files that the dataset
// declares. Returns why it failed, or "" (either way the working files are
// gone).
std::string new_raster::complete() {
    const stored_metadata expected = metadata_of(*dataset_);
    std::string problem = close_written(dataset_, name());
    if (problem.empty() && format_.copies) {
        // Read back on as many threads as the run has.
        dataset_ptr staged = open_for_reading(
            files_.stage_name.c_str(), gdal_threads_for(std::numeric_limits<long long>::max()));
        const private_temporaries temporaries(files_);
        gdal_failure_watch watch;
        bool halfway = false;
        dataset_ptr copy(staged ? format_.driver->CreateCopy(files_.work_name.c_str(), staged.get(),
                                                             FALSE, format_.options.get(),
                                                             copy_progress, &halfway)
                                : nullptr);
        if (!copy || watch.failed())
            problem = G_format_text(
                G_lib_text("Unable to write raster <%s> with the GDAL driver %s: %s"),
                name().c_str(), format_.driver->GetDescription(), gdal_error_text().c_str());
        else
            problem = close_written(copy, name());
        staged.reset();
        remove_staging_files(files_);
    }
    std::vector<std::string> declared;
    if (problem.empty())
        problem = metadata_problem(files_, expected, declared);
    if (problem.empty())
        problem = written_grid_problem(files_, format_);
    if (problem.empty())
        return commit_files(declared);
    new_output::discard();
    return problem;
}

// A run that fails leaves no part of a new raster behind.
void new_raster::discard() {
    {
        quiet_gdal_errors quiet;
        if (dataset_) {
            dataset_->MarkSuppressOnClose();
            dataset_.reset();
        }
    }
    new_output::discard();
}

void finish_output(raster_descriptor &raster) {
    write_remaining_rows(raster);
    raster.band = nullptr;
    raster.created->close_rows();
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
    new_raster &created = new_raster::create(name, type);

    auto raster = std::make_unique<raster_descriptor>();
    raster->name = name;
    raster->is_new = true;
    raster->map_type = type;
    raster->rows = current_region().head.rows;
    raster->cols = current_region().head.cols;
    raster->band = &created.band(); // the dataset stays with the new raster
    raster->out.writeback = early_writeback(created.written_file());
    if (type != CELL_TYPE)
        raster->out.float_null = created.format().float_null;
    raster->created = &created;
    prepare_output_strips(*raster);
    return add_descriptor(std::move(raster));
}

void Rast_commit_new_raster(const char *name) {
    // A raster written in parts is committed with its parts.
    if (uncommitted_parts_dataset(name) != nullptr) {
        commit_parts(name);
        return;
    }
    new_raster *raster = new_raster::being_written(name);
    if (raster == nullptr)
        G_fatal_error(G_lib_text("Raster <%s> is not being written"), name);
    raster->commit();
}
