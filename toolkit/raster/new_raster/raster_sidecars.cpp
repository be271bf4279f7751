// The files beside a new raster that GDAL reads or writes as part of it, and
// which of them a run may replace or remove.
//
// The names follow GDAL's own sibling rules for the output's driver: every
// driver reads "NAME.aux.xml", "NAME.ovr", "NAME.msk" and an Erdas .aux
// ("NAME.aux", "STEM.aux"), GeoTIFF and EHdr a world file, ENVI and EHdr an
// alternative header and statistics. Where GDAL tries an upper-case suffix
// after the lower-case one, both are names of the raster; the stem is never
// matched in another case. Each name is looked up with lstat, never through
// a listing of the directory, which may be unreadable. Only an earlier
// raster of the exact final name owns such files, and only those named for
// it alone; the run removes nothing else.
#include "raster_private.h"

#include "gis.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane_raster {
namespace {

namespace fs = std::filesystem;

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// A name that GDAL would read beside the raster. One formed from the stem
// with a suffix that any raster of that stem reads (STEM.wld of "STEM.png"
// as of "STEM.tif", an Erdas STEM.aux) may be another dataset's: it is
// never removed.
struct sibling {
    std::string file;
    bool shared = false;
};

// The name with the suffix as GDAL tries it: lower case first, then upper.
void add_both_cases(std::vector<sibling> &names, const std::string &front,
                    const std::string &suffix, bool shared = false) {
    names.push_back({front + suffix, shared});
    names.push_back({front + upper(suffix), shared});
}

// World files of a raster "STEM.EXT": STEM.<first and last letter of EXT>w
// and STEM.EXTw ("tfw", "tifw" for a GeoTIFF: its own), then STEM.wld and,
// for GeoTIFF, a MapInfo STEM.tab (any raster's).
void add_world_files(std::vector<sibling> &names, const std::string &stem,
                     const std::string &extension, bool tab) {
    const std::string ext = lowered(extension);
    if (ext.size() >= 2)
        add_both_cases(names, stem, std::string(".") + ext.front() + ext.back() + "w");
    if (!ext.empty())
        add_both_cases(names, stem, "." + ext + "w");
    add_both_cases(names, stem, ".wld", true);
    if (tab)
        add_both_cases(names, stem, ".tab", true);
}

// The names that GDAL would read beside a raster of that file name written
// with that driver, whether or not they exist.
std::vector<sibling> sibling_names(const std::string &base, const std::string &driver) {
    const fs::path path(base);
    const std::string stem = path.stem().string();
    const std::string extension =
        path.has_extension() ? path.extension().string().substr(1) : std::string();
    std::vector<sibling> names = {{base + ".aux.xml"}};
    add_both_cases(names, base, ".ovr");
    add_both_cases(names, base, ".msk");
    add_both_cases(names, base, ".aux");
    add_both_cases(names, stem, ".aux", true);
    if (driver == "GTiff" || driver == "COG")
        add_world_files(names, stem, extension, true);
    if (driver == "EHdr") {
        add_world_files(names, stem, extension, false);
        for (const char *suffix : {".clr", ".rep", ".stx"})
            names.push_back({stem + suffix, true});
    }
    if (driver == "ENVI" || driver == "EHdr")
        add_both_cases(names, base, ".hdr");
    if (driver == "ENVI")
        names.push_back({stem + ".sta", true});
    // A name formed both ways (a raster without an extension) is shared.
    std::sort(names.begin(), names.end(), [](const sibling &a, const sibling &b) {
        return a.file != b.file ? a.file < b.file : a.shared > b.shared;
    });
    names.erase(std::unique(names.begin(), names.end(),
                            [](const sibling &a, const sibling &b) { return a.file == b.file; }),
                names.end());
    std::erase_if(names, [&](const sibling &name) { return name.file == base; });
    return names;
}

std::vector<sibling> siblings_of(const output_files &files) {
    GDALDriver *driver = output_driver_of(files.final_name.c_str());
    return sibling_names(files.base, driver != nullptr ? driver->GetDescription() : "");
}

std::string in_directory(const output_files &files, const std::string &file) {
    return files.directory + "/" + file;
}

bool is_aux_name(const std::string &file) {
    return file.size() > 4 && lowered(file.substr(file.size() - 4)) == ".aux";
}

// GDAL takes an .aux file for a raster's only when it is an Erdas Imagine
// file; anything else of that name (the header of a PCI raster "STEM.raw")
// belongs to another dataset.
bool is_erdas_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false; // GDAL cannot read it either: never taken for the raster's
    static constexpr char magic[] = "EHFA_HEADER_TAG";
    char start[sizeof magic - 1] = {};
    const ssize_t got = read(fd, start, sizeof start);
    close(fd);
    return got == static_cast<ssize_t>(sizeof start) &&
           std::memcmp(start, magic, sizeof start) == 0;
}

// Whether an earlier raster stands at the exact final name (a regular file,
// or a link to one): only then are the files beside it its own.
bool earlier_raster_exists(const output_files &files) {
    struct stat status {};
    return stat(files.final_name.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

std::vector<std::string> sidecars_present(const output_files &files) {
    std::vector<std::string> present;
    for (const sibling &name : siblings_of(files)) {
        const std::string path = in_directory(files, name.file);
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0)
            continue;
        if (S_ISREG(status.st_mode) && is_aux_name(name.file) && !is_erdas_file(path))
            continue;
        present.push_back(name.file);
    }
    return present;
}

std::string sidecar_problem(const output_files &files, const std::string &file) {
    const std::string path = in_directory(files, file);
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return {};
    if (!S_ISREG(status.st_mode))
        return G_format_text(
            G_lib_text("Unable to create raster beside <%s>: it is not a regular file, "
                       "which is never removed, and GDAL would read it as part of the "
                       "new raster"),
            path.c_str());
    const std::vector<sibling> names = siblings_of(files);
    const bool shared = std::any_of(names.begin(), names.end(), [&](const sibling &name) {
        return name.file == file && name.shared;
    });
    if (shared)
        return G_format_text(
            G_lib_text("Unable to create raster <%s>: <%s> exists, and GDAL would read it as "
                       "part of the new raster; any dataset of that stem may own a file of "
                       "that name, so it is never removed: move it away or choose another "
                       "name"),
            files.final_name.c_str(), path.c_str());
    if (!earlier_raster_exists(files))
        return G_format_text(
            G_lib_text("Unable to create raster <%s>: <%s> exists, and GDAL would read it as "
                       "part of the new raster; with no raster <%s> before, it is not a "
                       "file that the run may remove: move it away or choose another name"),
            files.final_name.c_str(), path.c_str(), files.final_name.c_str());
    return G_new_file_problem(path.c_str());
}

std::string written_beside_problem(const output_files &files, const std::string &file) {
    const std::string path = in_directory(files, file);
    struct stat status {};
    const bool file_there = stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    if (file_there && !earlier_raster_exists(files))
        return G_format_text(
            files.vector
                ? G_lib_text("Unable to create vector dataset <%s>: its format writes <%s> beside "
                             "it, which exists with no dataset <%s> before: it belongs to another "
                             "dataset and is never replaced; move it away or choose another name")
                : G_lib_text("Unable to create raster <%s>: its format writes <%s> beside it, "
                             "which exists with no raster <%s> before: it belongs to another "
                             "dataset and is never replaced; move it away or choose another name"),
            files.final_name.c_str(), path.c_str(), files.final_name.c_str());
    const char *problem =
        files.vector ? G_new_vector_problem(path.c_str()) : G_new_file_problem(path.c_str());
    if (*problem != '\0')
        return G_format_text(
            files.vector ? G_lib_text("%s (a file that vector dataset <%s> is written with)")
                         : G_lib_text("%s (a file that raster <%s> is written with)"),
            problem, files.final_name.c_str());
    return {};
}

} // namespace korvane_raster
