// The files a dataset reads, the refusal of pipes, devices and sockets
// among them before GDAL opens one, and of outputs that would replace one.
#include "raster_gdal.h"
#include "raster_private.h"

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

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string local_file_of(const std::string &name) {
    namespace fs = std::filesystem;
    if (name.rfind("/vsi", 0) != 0)
        return name;
    const std::string::size_type slash = name.find('/', 1);
    if (slash == std::string::npos)
        return {};
    std::string rest = name.substr(slash + 1);
    if (name.rfind("/vsisubfile/", 0) == 0)
        rest = rest.substr(rest.find(',') == std::string::npos ? 0 : rest.find(',') + 1);
    // An archive may be named in braces: /vsizip/{ARCHIVE}/MEMBER.
    if (!rest.empty() && rest.front() == '{' && rest.find('}') != std::string::npos)
        return local_file_of(rest.substr(1, rest.find('}') - 1));
    // Else the longest leading part that is a file: the archive holding the member.
    for (std::string part = rest; !part.empty(); part = fs::path(part).parent_path().string()) {
        std::string local = local_file_of(part);
        std::error_code error;
        if (!local.empty() && fs::exists(local, error) && !fs::is_directory(local, error))
            return local;
        if (!fs::path(part).has_parent_path())
            break;
    }
    return {};
}

namespace {

bool exists_as_entry(const std::string &path) {
    struct stat status {};
    return !path.empty() && lstat(path.c_str(), &status) == 0;
}

// The file that a name with a driver's prefix reads (CSV:FILE,
// GTIFF_DIR:N:FILE, GPKG:FILE:TABLE): the first part between colons, or
// after one, that exists; "" for none.
std::string prefixed_file_of(const std::string &name) {
    for (std::string::size_type start = name.find(':'); start != std::string::npos;
         start = name.find(':', start + 1))
        for (std::string::size_type end = name.find(':', start + 1);;
             end = name.find(':', end + 1)) {
            std::string part = name.substr(start + 1, end == std::string::npos ? std::string::npos
                                                                               : end - start - 1);
            if (exists_as_entry(part))
                return part;
            if (end == std::string::npos)
                break;
        }
    return {};
}

// The local file that a name reads, a driver's prefix stripped; "" for none.
std::string file_behind(const std::string &name) {
    std::string local = local_file_of(name);
    if (!exists_as_entry(local))
        if (std::string prefixed = prefixed_file_of(name); !prefixed.empty())
            return prefixed;
    return local;
}

// Adds the local files a dataset reads, and those of the VRTs among them.
void add_files_read(GDALDataset &dataset, int depth, std::vector<std::string> &files) {
    const string_list listed(dataset.GetFileList());
    for (char **file = listed.get(); file != nullptr && *file != nullptr; ++file) {
        const std::string local = local_file_of(*file);
        if (local.empty() || std::find(files.begin(), files.end(), local) != files.end())
            continue;
        files.push_back(local);
        if (depth >= 8 || lowered(std::filesystem::path(local).extension().string()) != ".vrt" ||
            is_special_file(local))
            continue;
        quiet_gdal_errors quiet;
        dataset_ptr nested(GDALDataset::FromHandle(GDALOpenEx(
            local.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr)));
        if (nested)
            add_files_read(*nested, depth + 1, files);
    }
}

} // namespace

std::vector<std::string> files_read_by(GDALDataset &dataset) {
    std::vector<std::string> files;
    add_files_read(dataset, 0, files);
    // Some drivers list no file for a name with their prefix (CSV:FILE).
    if (const std::string own = file_behind(dataset.GetDescription());
        exists_as_entry(own) && std::find(files.begin(), files.end(), own) == files.end())
        files.push_back(own);
    return files;
}

std::string file_read_among(const std::vector<std::string> &paths, GDALDataset &dataset) {
    const std::vector<std::string> read = files_read_by(dataset);
    for (const std::string &path : paths)
        for (const std::string &used : read) {
            std::error_code error;
            if (std::filesystem::equivalent(path, used, error) && !error)
                return path;
        }
    return {};
}

bool is_special_file(const std::string &path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

std::string blocking_file(const char *name) {
    std::string local = file_behind(name);
    if (!local.empty() && is_special_file(local))
        return local;
    if (std::strncmp(name, "/vsi", 4) == 0)
        return {};
    // GDAL also opens files beside a raster that share its stem (NAME.aux.xml,
    // NAME.msk, STEM.hdr, STEM.prj...): one planted as a pipe would block it.
    namespace fs = std::filesystem;
    const fs::path path(local);
    const std::string stem = path.stem().string();
    std::error_code error;
    const fs::path where = path.has_parent_path() ? path.parent_path() : fs::path(".");
    for (fs::directory_iterator entry(where, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string file = entry->path().filename().string();
        if (file.rfind(stem + ".", 0) == 0 && file != path.filename().string() &&
            is_special_file(entry->path().string()))
            return entry->path().string();
    }
    return {};
}

std::string blocking_file_in(const char *name) {
    if (std::string blocking = blocking_file(name); !blocking.empty())
        return blocking;
    // A directory dataset (shapefiles) reads the files in it.
    namespace fs = std::filesystem;
    std::error_code error;
    if (std::strncmp(name, "/vsi", 4) == 0 || !fs::is_directory(name, error))
        return {};
    for (fs::directory_iterator entry(name, error), end; !error && entry != end;
         entry.increment(error))
        if (is_special_file(entry->path().string()))
            return entry->path().string();
    return {};
}

std::string special_file_text(const std::string &path) {
    return G_format_text(
        G_lib_text("%s is not a regular file (a pipe, device or socket), which is not read"),
        path.c_str());
}

} // namespace korvane_raster

void Rast_check_vector_inputs(const char *name, GDALDataset &dataset,
                              const std::vector<std::string> &inputs) {
    using namespace korvane_raster;
    // The final names of the files listed for the dataset in its private
    // directory, and the name itself.
    const output_files files = output_files_for(name);
    std::vector<std::string> paths = {files.directory + "/" + files.base};
    const string_list listed(dataset.GetFileList());
    for (char **file = listed.get(); file != nullptr && *file != nullptr; ++file)
        paths.push_back(files.directory + "/" + std::filesystem::path(*file).filename().string());
    for (const std::string &input : inputs) {
        // A pipe is refused where the input is opened, never opened here.
        if (!blocking_file_in(input.c_str()).empty())
            continue;
        dataset_ptr opened;
        {
            const quiet_gdal_errors quiet;
            opened.reset(GDALDataset::FromHandle(
                GDALOpenEx(input.c_str(), GDAL_OF_RASTER | GDAL_OF_VECTOR | GDAL_OF_READONLY,
                           nullptr, nullptr, nullptr)));
        }
        if (!opened)
            continue;
        if (const std::string path = file_read_among(paths, *opened); !path.empty())
            G_fatal_error(opened->GetRasterCount() > 0
                              ? G_lib_text("Output vector dataset <%s> would replace <%s>, a file "
                                           "of the input raster <%s>")
                              : G_lib_text("Output vector dataset <%s> would replace <%s>, a file "
                                           "of the input vector dataset <%s>"),
                          name, path.c_str(), input.c_str());
    }
}

std::string Rast_blocking_file_problem(const char *name) {
    using namespace korvane_raster;
    const std::string blocking = blocking_file_in(name);
    return blocking.empty() ? std::string() : special_file_text(blocking);
}
