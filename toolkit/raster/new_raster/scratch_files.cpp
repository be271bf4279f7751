// Scratch files for a module's working data beside a new raster: nameless,
// so that nothing of them remains when the run ends, however it ends.
#include "new_raster.h"

#include "gis.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvane_raster;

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
        nameless_file(raster.created->files().work_fd, ".scratch-" + std::to_string(getpid()));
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
