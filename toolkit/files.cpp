// Whether a new file can be created at a path, checked before any work so
// that a run does not read and compute only to fail at its output.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "gis_private.h"

const char *G_new_file_problem(const char *name) {
    namespace fs = std::filesystem;
    thread_local std::string problem;
    problem.clear();
    const std::string parent = fs::path(name).parent_path().string();
    const std::string directory = parent.empty() ? "." : parent;
    std::error_code error;
    const fs::file_status status = fs::status(directory, error);
    if (!fs::exists(status))
        problem = korvane_gis::format_text(
            G_lib_text("Unable to create raster <%s>: directory <%s> does not exist"), name,
            directory.c_str());
    else if (!fs::is_directory(status))
        problem = korvane_gis::format_text(
            G_lib_text("Unable to create raster <%s>: <%s> is not a directory"), name,
            directory.c_str());
    else if (access(directory.c_str(), W_OK | X_OK) != 0)
        problem = korvane_gis::format_text(
            G_lib_text("Unable to create raster <%s>: directory <%s> is not writable (%s)"), name,
            directory.c_str(), std::strerror(errno));
    else if (fs::is_directory(fs::symlink_status(name, error)))
        problem = korvane_gis::format_text(
            G_lib_text("Unable to create raster <%s>: a directory of that name exists"), name);
    return problem.c_str();
}
