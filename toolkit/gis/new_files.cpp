// Whether a new file may be created at a path, checked before any work so
// that a run does not read and compute only to fail at its output: the one
// place that decides what an output name may replace.
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "gis_private.h"

namespace {

// Further check for rasters, installed through G_set_new_raster_check; while it is null, only the
// path itself is checked.
const char *(*raster_check)(const char *name) = nullptr;

// What the new file is, for the messages: a raster or a vector dataset.
enum class output_kind { raster, vector };
bool overwrite = false; // --overwrite, set by the parser

std::string parent_directory(const std::string &name) {
    // Works on the text alone: "out" gives ".", "/out" gives "/" and "a/b/out" gives "a/b". The
    // slash at position 0 needs its own case, since cutting there would leave an empty name.
    const std::string::size_type slash = name.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

std::string base_name(const std::string &name) {
    // A name that ends in a slash, such as "a/", gives an empty string, which directory_problem
    // refuses.
    const std::string::size_type slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The directory must exist, be a directory and take new files.
std::string directory_problem(const char *name, const std::string &directory, output_kind kind) {
    using korvane_gis::format_text;
    // Selects the wording only; the tests are the same for both kinds. Each message is a complete
    // sentence of its own, so that it can be translated as a whole.
    const bool raster = kind == output_kind::raster;
    struct stat status {};
    // stat follows symbolic links, so a link to a directory is accepted as the parent.
    if (stat(directory.c_str(), &status) != 0)
        return format_text(
            raster ? G_lib_text("Unable to create raster <%s>: directory <%s> does not exist")
                   : G_lib_text("Unable to create vector dataset <%s>: directory <%s> does not "
                                "exist"),
            name, directory.c_str());
    if (!S_ISDIR(status.st_mode))
        return format_text(
            raster ? G_lib_text("Unable to create raster <%s>: <%s> is not a directory")
                   : G_lib_text("Unable to create vector dataset <%s>: <%s> is not a directory"),
            name, directory.c_str());
    // Creating an entry in a directory takes write permission on it and search (execute)
    // permission as well.
    if (access(directory.c_str(), W_OK | X_OK) != 0)
        return format_text(
            raster ? G_lib_text("Unable to create raster <%s>: directory <%s> is not writable (%s)")
                   : G_lib_text("Unable to create vector dataset <%s>: directory <%s> is not "
                                "writable (%s)"),
            name, directory.c_str(), std::strerror(errno));
    const std::string base = base_name(name);
    // The limit belongs to the file system that holds the directory, so it is asked for this path.
    // pathconf gives -1 when there is no fixed limit or it cannot tell, and the length test below
    // is then skipped.
    const long longest = pathconf(directory.c_str(), _PC_NAME_MAX);
    // "a/", "." and ".." name directories, not files. For "a/" the parent is "a" itself, so the
    // tests above can pass and the name has to be refused here.
    if (base.empty() || base == "." || base == "..")
        return format_text(
            raster ? G_lib_text("Unable to create raster <%s>: the name ends in a directory")
                   : G_lib_text("Unable to create vector dataset <%s>: the name ends in a "
                                "directory"),
            name);
    // The limit counts bytes, not characters: with a limit of 255, a name of 128 two-byte UTF-8
    // characters has 256 bytes and is refused.
    if (longest > 0 && base.size() > static_cast<std::size_t>(longest))
        return format_text(
            raster ? G_lib_text("Unable to create raster <%s>: its file name has %zu bytes, more "
                                "than the %ld that directory <%s> allows")
                   : G_lib_text("Unable to create vector dataset <%s>: its file name has %zu "
                                "bytes, more than the %ld that directory <%s> allows"),
            name, base.size(), longest, directory.c_str());
    // An empty string means no problem, here and in the two functions below.
    return {};
}

// In a directory with the sticky bit (such as /tmp) only the owner of a file,
// of the directory, or root may replace it.
std::string replace_problem(const char *name, const struct stat &existing, output_kind kind) {
    struct stat directory {};
    const uid_t self = geteuid();
    // Each condition alone is enough to let the replacement pass: a directory that cannot be
    // examined, no sticky bit, root, or ownership of the directory or of the existing entry. The
    // refusal is left for a sticky directory where both belong to someone else.
    if (stat(parent_directory(name).c_str(), &directory) != 0 ||
        (directory.st_mode & S_ISVTX) == 0 || self == 0 || directory.st_uid == self ||
        existing.st_uid == self)
        return {};
    return korvane_gis::format_text(
        kind == output_kind::raster
            ? G_lib_text("Unable to replace raster <%s>: it belongs to another user in a directory "
                         "where only its owner may replace it (sticky bit)")
            : G_lib_text("Unable to replace vector dataset <%s>: it belongs to another user in a "
                         "directory where only its owner may replace it (sticky bit)"),
        name);
}

// What already stands at the name: nothing, a regular file (or a link to one),
// which --overwrite may replace, or anything else, which is never replaced.
std::string existing_problem(const char *name, output_kind kind) {
    using korvane_gis::format_text;
    const bool raster = kind == output_kind::raster;
    struct stat link {};
    // lstat looks at the entry itself, so a broken link counts as existing; with stat it would
    // look like a free name. A failure here is taken as nothing standing at the name.
    if (lstat(name, &link) != 0)
        return {};
    struct stat target {};
    if (S_ISDIR(link.st_mode))
        return format_text(
            raster ? G_lib_text("Unable to create raster <%s>: a directory of that name exists")
                   : G_lib_text("Unable to create vector dataset <%s>: a directory of that name "
                                "exists"),
            name);
    // A link is judged by what it points to. If stat fails, as for a broken link, or the target is
    // a directory or a device, the result is false and the name is refused below.
    const bool regular =
        S_ISREG(link.st_mode) ||
        (S_ISLNK(link.st_mode) && stat(name, &target) == 0 && S_ISREG(target.st_mode));
    if (!regular)
        return format_text(
            raster ? G_lib_text("Unable to create raster <%s>: it exists and is not a regular file "
                                "(a device, pipe, socket, directory or broken link), which is "
                                "never replaced")
                   : G_lib_text("Unable to create vector dataset <%s>: it exists and is not a "
                                "regular file (a device, pipe, socket, directory or broken link), "
                                "which is never replaced"),
            name);
    // Asked only after the type of the entry, so --overwrite cannot open the way to a device, a
    // pipe or a directory.
    if (!G_check_overwrite())
        return raster ? korvane_gis::already_exists_text(name)
                      : format_text(G_lib_text("Vector dataset <%s> already exists; use "
                                               "--overwrite to replace it"),
                                    name);
    // The entry's own status is passed, not the link target's: the sticky bit protects the
    // directory entry, so for a link it is the link's owner that counts.
    return replace_problem(name, link, kind);
}

const char *new_file_problem(const char *name, output_kind kind) {
    // One buffer for each thread, shared by the raster and the vector checks. The returned pointer
    // is not null, but its text lasts only until the next check on the same thread, so a caller
    // that needs it longer has to copy it.
    thread_local std::string problem;
    problem = directory_problem(name, parent_directory(name), kind);
    // The directory comes first, and its problem hides any problem with the existing entry, so one
    // message is reported at a time.
    if (problem.empty())
        problem = existing_problem(name, kind);
    return problem.c_str();
}

} // namespace

void korvane_gis::set_overwrite(bool allowed) { overwrite = allowed; }

int G_check_overwrite(void) { return overwrite ? 1 : 0; }

// Words the refusal for rasters only; existing_problem builds the text for vector datasets itself.
std::string korvane_gis::already_exists_text(const char *name) {
    return format_text(G_lib_text("Raster <%s> already exists; use --overwrite to replace it"),
                       name);
}

const char *G_new_file_problem(const char *name) {
    return new_file_problem(name, output_kind::raster);
}

const char *G_new_vector_problem(const char *name) {
    return new_file_problem(name, output_kind::vector);
}

// Keeps a single check: a later call replaces the earlier one, and null takes it away.
void G_set_new_raster_check(const char *(*check)(const char *name)) { raster_check = check; }

const char *G_new_raster_problem(const char *name) {
    const char *problem = G_new_file_problem(name);
    // The installed check runs only once the path has passed, so it need not repeat those tests.
    // Its pointer is handed on as it is, so the text must stay valid after the check returns.
    if (*problem == '\0' && raster_check != nullptr)
        problem = raster_check(name);
    return problem;
}
