// A new raster written in parts (raster_parts.h): the private directory that
// every process writes its GeoTIFF part into, the VRT over the parts, and
// the commit of all of them as one raster.
#include "raster_parts.h"

#include "raster_private.h"

#include "gis.h"

#include <vrtdataset.h>

#include <cpl_minixml.h>
#include <cpl_string.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane_raster {
namespace {

namespace fs = std::filesystem;

bool parts_allowed = false;

// A raster written in parts, on the process that commits it: its private
// directory, and from Rast_finish_parts on its VRT with the parts' names.
struct parts_output {
    output_files files;
    dataset_ptr vrt;
    std::vector<std::string> parts;
};

// Rasters being written in parts; never destroyed, as the process's exit
// removes what is left.
std::vector<std::unique_ptr<parts_output>> &outputs() {
    static auto *const list = new std::vector<std::unique_ptr<parts_output>>;
    return *list;
}

auto find_output(const char *name) {
    return std::find_if(outputs().begin(), outputs().end(),
                        [&](const auto &output) { return output->files.final_name == name; });
}

// Error handler: a run that fails leaves none of the parts behind, and a VRT
// waiting for its metadata is never committed.
void discard_parts(void *closure) {
    parts_output &output = *static_cast<parts_output *>(closure);
    {
        quiet_gdal_errors quiet;
        if (output.vrt) {
            output.vrt->MarkSuppressOnClose();
            output.vrt.reset();
        }
    }
    discard_work_files(output.files);
    std::erase_if(outputs(), [&](const auto &held) { return held.get() == &output; });
}

// A raster still being written in parts when the process ends is never
// committed: its private directory goes, and a warning says so.
void discard_parts_at_exit() {
    for (const std::unique_ptr<parts_output> &output : outputs()) {
        G_warning(G_lib_text("Raster <%s> was not stored: the run ended before it was complete"),
                  output->files.final_name.c_str());
        discard_work_files(output->files);
    }
}

// The letters of the private directory's name after its last '-': unique
// in the directory while it exists, and unpredictable.
std::string token_of(const std::string &entry) { return entry.substr(entry.rfind('-') + 1); }

std::string stem_of(const output_files &files) { return fs::path(files.base).stem().string(); }

std::string part_name(const output_files &files, const std::string &token, int part) {
    return stem_of(files) + "." + token + ".part" + std::to_string(part) + ".tif";
}

// Whether a file name is that of a part of a raster of this name:
// STEM.TOKEN.partN.tif, TOKEN letters and digits, N digits.
bool is_part_name(const output_files &files, const std::string &file) {
    const std::string front = stem_of(files) + ".";
    if (file.rfind(front, 0) != 0 || file.size() < front.size() + 4 ||
        file.substr(file.size() - 4) != ".tif")
        return false;
    const std::string rest = file.substr(front.size(), file.size() - 4 - front.size());
    const size_t dot = rest.find(".part");
    if (dot == std::string::npos || dot == 0 || dot + 5 == rest.size())
        return false;
    const auto alphanumeric = [](unsigned char c) { return std::isalnum(c) != 0; };
    const auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
    return std::all_of(rest.begin(), rest.begin() + static_cast<long>(dot), alphanumeric) &&
           std::all_of(rest.begin() + static_cast<long>(dot) + 5, rest.end(), digit);
}

// The parts that an earlier raster of the final name, a VRT, names beside
// itself: its sources relative to it whose names are those of parts. Any
// other source (a VRT of the user's own over other files) is never touched.
std::vector<std::string> earlier_parts(const output_files &files) {
    std::vector<std::string> parts;
    const std::string path = files.directory + "/" + files.base;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return parts;
    const std::string text = [&] {
        std::string start(16, '\0');
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        const ssize_t got = fd >= 0 ? read(fd, start.data(), start.size()) : -1;
        if (fd >= 0)
            close(fd);
        return got > 0 ? start.substr(0, static_cast<size_t>(got)) : std::string();
    }();
    if (text.rfind("<VRTDataset", 0) != 0)
        return parts;
    CPLXMLNode *root = nullptr;
    {
        quiet_gdal_errors quiet;
        root = CPLParseXMLFile(path.c_str());
    }
    std::vector<const CPLXMLNode *> pending = {root};
    while (!pending.empty()) {
        const CPLXMLNode *node = pending.back();
        pending.pop_back();
        for (; node != nullptr; node = node->psNext) {
            if (node->eType != CXT_Element)
                continue;
            if (EQUAL(node->pszValue, "SourceFilename")) {
                const std::string file = CPLGetXMLValue(node, nullptr, "");
                if (CPLTestBool(CPLGetXMLValue(node, "relativeToVRT", "0")) &&
                    is_part_name(files, file) &&
                    std::find(parts.begin(), parts.end(), file) == parts.end())
                    parts.push_back(file);
                continue;
            }
            pending.push_back(node->psChild);
        }
    }
    CPLDestroyXMLNode(root);
    return parts;
}

// The private directory that the first process made, opened by its entry
// name without following a link: a directory of this user with no rights for
// others, or the run ends.
output_files join_parts(const char *name, const char *entry) {
    output_files files = output_files_for(name);
    files.work_entry = entry;
    files.directory_fd = open(files.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (files.directory_fd < 0 && errno == EACCES)
        files.directory_fd = open(files.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const bool plain =
        files.work_entry.find('/') == std::string::npos && files.work_entry.rfind('.', 0) == 0;
    if (files.directory_fd >= 0 && plain)
        files.work_fd =
            openat(files.directory_fd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    const bool private_directory = files.work_fd >= 0 && fstat(files.work_fd, &status) == 0 &&
                                   S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
                                   (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
    if (!private_directory) {
        const int error = errno;
        const bool opened = files.work_fd >= 0;
        for (int fd : {files.work_fd, files.directory_fd})
            if (fd >= 0)
                close(fd);
        G_fatal_error(
            G_lib_text("Unable to open the temporary directory <%s> beside raster <%s>: %s"), entry,
            name,
            opened ? G_lib_text("it is not a directory of this user's alone")
                   : std::strerror(error));
    }
    files.work_dir = "/proc/self/fd/" + std::to_string(files.work_fd);
    files.work_name = files.work_dir + "/" + files.base;
    return files;
}

// A part open for writing: the private directory as this process holds it
// (joined, closed with the part, on a process that does not commit) and the
// part's file name.
struct open_part {
    output_files files;
    bool joined = false;
    std::string file;
};

std::map<int, open_part> &open_parts() {
    static auto *const parts = new std::map<int, open_part>;
    return *parts;
}

// The part's grid: the region's geotransform moved to its window, the
// region's coordinate system, the format's null value.
void describe_part(GDALDataset &dataset, const Part_window &window, double null_value,
                   const char *name) {
    const region_grid &region = current_region();
    double transform[6];
    std::copy(region.transform, region.transform + 6, transform);
    transform[0] += window.first_col * transform[1] + window.first_row * transform[2];
    transform[3] += window.first_col * transform[4] + window.first_row * transform[5];
    if ((region.georeferenced && dataset.SetGeoTransform(transform) != CE_None) ||
        (region.crs && dataset.SetSpatialRef(region.crs.get()) != CE_None) ||
        dataset.GetRasterBand(1)->SetNoDataValue(null_value) != CE_None)
        G_fatal_error(G_lib_text("Unable to describe part %d of raster <%s>: %s"), window.part,
                      name, gdal_error_text().c_str());
}

// The title and history items of the VRT, and its band's description and
// unit, as set before its close.
struct vrt_metadata {
    std::vector<std::pair<std::string, std::string>> items;
    std::string description;
    std::string unit;
};

vrt_metadata metadata_of(GDALDataset &dataset) {
    vrt_metadata metadata;
    for (char **item = dataset.GetMetadata(); item != nullptr && *item != nullptr; ++item) {
        if (std::strncmp(*item, "TITLE=", 6) != 0 && std::strncmp(*item, "HISTORY_", 8) != 0)
            continue;
        char *key = nullptr;
        const char *value = CPLParseNameValue(*item, &key);
        if (key != nullptr && value != nullptr)
            metadata.items.emplace_back(key, value);
        CPLFree(key);
    }
    metadata.description = dataset.GetRasterBand(1)->GetDescription();
    metadata.unit = dataset.GetRasterBand(1)->GetUnitType();
    return metadata;
}

// Closes the VRT and reads it back: its metadata and grid as set, every part
// found. Returns why not, or "".
std::string closed_vrt_problem(parts_output &output) {
    const char *name = output.files.final_name.c_str();
    const vrt_metadata expected = metadata_of(*output.vrt);
    {
        gdal_failure_watch watch;
        output.vrt->FlushCache(true);
        output.vrt.reset();
        if (watch.failed())
            return G_format_text(G_lib_text("Unable to write raster <%s>: %s"), name,
                                 gdal_error_text().c_str());
    }
    dataset_ptr back = open_for_reading(output.files.work_name.c_str());
    bool kept = back && back->GetRasterCount() == 1 && metadata_of(*back).items == expected.items &&
                back->GetRasterBand(1)->GetDescription() == expected.description &&
                back->GetRasterBand(1)->GetUnitType() == expected.unit;
    if (kept) {
        const string_list files(back->GetFileList());
        for (const std::string &part : output.parts)
            kept = kept &&
                   CSLFindString(files.get(), (output.files.work_dir + "/" + part).c_str()) >= 0;
    }
    if (!kept)
        return G_format_text(G_lib_text("Unable to store raster <%s> as a VRT over its parts: %s"),
                             name, gdal_error_text().c_str());
    output_format format;
    format.driver = GetGDALDriverManager()->GetDriverByName("VRT");
    return written_grid_problem(output.files, format);
}

// Removes, after the commit, the earlier raster's parts that the new one
// does not name, each only if it is still the regular file it was before.
void remove_earlier_parts(int directory, const std::vector<std::string> &parts,
                          const std::vector<struct stat> &identities, const char *name) {
    for (size_t k = 0; k < parts.size(); ++k) {
        struct stat status {};
        if (fstatat(directory, parts[k].c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_dev != identities[k].st_dev ||
            status.st_ino != identities[k].st_ino)
            continue;
        if (unlinkat(directory, parts[k].c_str(), 0) != 0 && errno != ENOENT)
            G_warning(G_lib_text("Unable to remove <%s>, a part of the earlier raster <%s>: %s"),
                      parts[k].c_str(), name, std::strerror(errno));
    }
}

// Commits the VRT and its parts, the VRT last; then removes the earlier
// raster's parts. A failure ends the run and leaves the earlier raster.
void commit(parts_output &output) {
    output_files &files = output.files;
    const std::string name = files.final_name;
    std::string problem = closed_vrt_problem(output);
    // The earlier raster's parts as they are under the directory's lock,
    // just before the renames.
    std::vector<std::string> earlier;
    std::vector<struct stat> identities;
    const beside_check find_earlier = [&](std::vector<std::string> & /*stale: none*/) {
        for (const std::string &part : earlier_parts(files)) {
            struct stat status {};
            if (std::find(output.parts.begin(), output.parts.end(), part) == output.parts.end() &&
                fstatat(files.directory_fd, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
                earlier.push_back(part);
                identities.push_back(status);
            }
        }
        return std::string();
    };
    const int directory = fcntl(files.directory_fd, F_DUPFD_CLOEXEC, 0);
    std::vector<std::string> declared = output.parts;
    declared.push_back(files.base);
    if (problem.empty())
        problem = commit_work_files(files, declared, find_earlier, true);
    else
        discard_work_files(files);
    if (!problem.empty()) {
        if (directory >= 0)
            close(directory);
        G_fatal_error("%s", problem.c_str());
    }
    // The signals held since the renames wait until the earlier parts are
    // gone.
    if (directory >= 0) {
        remove_earlier_parts(directory, earlier, identities, name.c_str());
        fsync(directory);
        close(directory);
    }
    G_release_fatal_signals();
}

} // namespace

bool writes_in_parts(const char *name) {
    if (!parts_allowed)
        return false;
    GDALDriver *driver = output_driver_of(name);
    return driver != nullptr && std::strcmp(driver->GetDescription(), "VRT") == 0;
}

void add_earlier_parts(const char *name, std::vector<std::string> &written) {
    for (const std::string &part : earlier_parts(output_files_for(name)))
        if (std::find(written.begin(), written.end(), part) == written.end())
            written.push_back(part);
}

GDALDataset *uncommitted_parts_dataset(const char *name) {
    const auto found = find_output(name);
    return found == outputs().end() ? nullptr : (*found)->vrt.get();
}

void commit_parts(const char *name) {
    const auto found = find_output(name);
    if (found == outputs().end() || !(*found)->vrt)
        return;
    std::unique_ptr<parts_output> output = std::move(*found);
    outputs().erase(found);
    G_remove_error_handler(discard_parts, output.get());
    commit(*output);
}

} // namespace korvane_raster

using namespace korvane_raster;

void Rast_write_vrt_in_parts(void) { parts_allowed = true; }

int Rast_is_written_in_parts(const char *name) { return writes_in_parts(name) ? 1 : 0; }

std::string Rast_begin_parts(const char *name) {
    ensure_gdal();
    if (name == nullptr || !writes_in_parts(name))
        G_fatal_error(G_lib_text("Raster <%s> is not written in parts"), name ? name : "");
    if (const char *problem = G_new_file_problem(name); *problem != '\0')
        G_fatal_error("%s", problem);
    if (find_output(name) != outputs().end())
        G_fatal_error(G_lib_text("Raster <%s> is already being written"), name);
    auto output = std::make_unique<parts_output>();
    output->files = output_files_for(name);
    make_work_files(output->files);
    G_add_error_handler(discard_parts, output.get());
    static const bool exit_discard = std::atexit(discard_parts_at_exit) == 0;
    if (!exit_discard)
        G_fatal_error(G_lib_text("Unable to register the removal of unfinished rasters at exit"));
    std::string entry = output->files.work_entry;
    outputs().push_back(std::move(output));
    return entry;
}

int Rast_open_part(const char *name, const char *entry, const Part_window &window) {
    ensure_gdal();
    // Rows are compressed on GDAL's threads while the module writes them.
    release_loop_workers();
    open_part part;
    const auto own = find_output(name);
    part.joined = own == outputs().end() || (*own)->files.work_entry != entry;
    part.files = part.joined ? join_parts(name, entry) : (*own)->files;
    part.file = part_name(part.files, token_of(entry), window.part);
    output_format format;
    if (const std::string problem =
            choose_part_format(name, FCELL_TYPE, window.rows, window.cols, format);
        !problem.empty())
        G_fatal_error("%s", problem.c_str());
    const std::string path = part.files.work_dir + "/" + part.file;
    dataset_ptr dataset;
    {
        const private_temporaries temporaries(part.files);
        gdal_failure_watch watch;
        dataset.reset(format.driver->Create(path.c_str(), window.cols, window.rows, 1, GDT_Float32,
                                            const_cast<char **>(format.options.get())));
        if (!dataset || watch.failed())
            G_fatal_error(G_lib_text("Unable to create part %d of raster <%s>: %s"), window.part,
                          name, gdal_error_text().c_str());
    }
    describe_part(*dataset, window, format.float_null, name);
    pause_point("write");

    auto raster = std::make_unique<raster_descriptor>();
    raster->name = name;
    raster->is_new = true;
    raster->map_type = FCELL_TYPE;
    raster->rows = window.rows;
    raster->cols = window.cols;
    raster->band = dataset->GetRasterBand(1);
    raster->dataset = std::move(dataset);
    raster->out.writeback = early_writeback(path);
    raster->out.float_null = format.float_null;
    prepare_output_strips(*raster);
    const int descriptor = add_descriptor(std::move(raster));
    open_parts().emplace(descriptor, std::move(part));
    return descriptor;
}

void Rast_close_part(int descriptor) {
    raster_descriptor &raster = descriptor_of(descriptor, "Rast_close_part");
    const auto found = open_parts().find(descriptor);
    if (found == open_parts().end())
        G_fatal_error(G_lib_text("Raster <%s> is not a part"), raster.name.c_str());
    write_remaining_rows(raster);
    raster.band = nullptr;
    {
        gdal_failure_watch watch;
        raster.dataset->FlushCache(true);
        raster.dataset.reset();
        if (watch.failed())
            G_fatal_error(G_lib_text("Unable to write raster <%s>: %s"), raster.name.c_str(),
                          gdal_error_text().c_str());
    }
    // Each process syncs its own part: the commit finds little left to write.
    open_part &part = found->second;
    const int fd = openat(part.files.work_fd, part.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0)
        G_fatal_error(G_lib_text("Unable to sync <%s> of raster <%s> to disk: %s"),
                      part.file.c_str(), raster.name.c_str(), std::strerror(errno));
    close(fd);
    if (part.joined)
        for (int held : {part.files.work_fd, part.files.directory_fd})
            close(held);
    open_parts().erase(found);
    remove_descriptor(descriptor);
}

void Rast_finish_parts(const char *name, const std::vector<Part_window> &parts) {
    const auto found = find_output(name);
    if (found == outputs().end())
        G_fatal_error(G_lib_text("Raster <%s> is not written in parts"), name);
    parts_output &output = **found;
    const output_files &files = output.files;
    const region_grid &region = current_region();
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("VRT");
    gdal_failure_watch watch;
    dataset_ptr vrt(driver != nullptr ? driver->Create(files.work_name.c_str(), region.head.cols,
                                                       region.head.rows, 0, GDT_Float32, nullptr)
                                      : nullptr);
    double transform[6];
    std::copy(region.transform, region.transform + 6, transform);
    bool made = vrt && vrt->AddBand(GDT_Float32, nullptr) == CE_None &&
                (!region.georeferenced || vrt->SetGeoTransform(transform) == CE_None) &&
                (!region.crs || vrt->SetSpatialRef(region.crs.get()) == CE_None) &&
                vrt->GetRasterBand(1)->SetNoDataValue(std::nan("")) == CE_None;
    auto *band = made ? dynamic_cast<VRTSourcedRasterBand *>(vrt->GetRasterBand(1)) : nullptr;
    made = made && band != nullptr;
    const std::string token = token_of(files.work_entry);
    for (const Part_window &part : parts) {
        if (!made)
            break;
        const std::string file = part_name(files, token, part.part);
        made = band->AddSimpleSource((files.work_dir + "/" + file).c_str(), 1, 0, 0, part.cols,
                                     part.rows, part.first_col, part.first_row, part.cols,
                                     part.rows) == CE_None;
        output.parts.push_back(file);
    }
    if (made)
        vrt->FlushCache(false);
    if (!made || watch.failed())
        G_fatal_error(G_lib_text("Unable to write raster <%s> as a VRT over its parts: %s"), name,
                      gdal_error_text().c_str());
    output.vrt = std::move(vrt);
}
