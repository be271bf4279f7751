// The files of a new raster until it is complete, and their commit onto the
// final name.
//
// A new raster "<dir>/<name>" is written inside a private directory
// "<dir>/.<program>-XXXXXX" (an unpredictable name, created exclusively with
// no rights for others, so that no one else can plant or open anything in
// it), under its final file name, so that every sidecar its driver writes
// ("<name>.aux.xml", "<stem>.prj", an ENVI header) is named as it will be.
// Both directories are held open, and the private one is reached only
// through its descriptor: another user who renames or exchanges either name
// (a group-writable directory without the sticky bit allows it) changes
// neither where the files are written nor what is committed, and the commit
// then refuses. Only when the raster, its title and its history are complete
// is each declared file synced and renamed into <dir>, the main file last. A
// run that fails or is interrupted removes the private directory; an earlier
// raster of that name is never opened, truncated or deleted before the
// rename replaces it.
#include "raster_private.h"

#include "gis.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include <cpl_conv.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane_raster {
namespace {

namespace fs = std::filesystem;

std::string in_directory(const std::string &directory, const std::string &file) {
    return directory + "/" + file;
}

constexpr int lock_tries = 600; // a minute
constexpr useconds_t lock_wait_microseconds = 100000;

// Holds the signals that end a run, on every thread, while files are
// renamed, so that an output is either the earlier one or the complete new
// one; and holds the output directory's lock, so that two runs committing
// the files of one output at once do not mix them.
class commit_guard {
  public:
    explicit commit_guard(const output_files &files) : directory_fd_(files.directory_fd) {
        // Any user who can read the directory can hold its lock: after a
        // while the commit goes on without it, saying so.
        bool locked = false;
        bool lockable = true;
        for (int tries = 0; !locked && lockable && tries < lock_tries; ++tries) {
            locked = flock(directory_fd_, LOCK_EX | LOCK_NB) == 0;
            // Held without reading rights: there is no lock to take.
            lockable = locked || errno != EBADF;
            if (!locked && lockable)
                usleep(lock_wait_microseconds);
        }
        if (!locked && lockable)
            G_warning(files.vector
                          ? G_lib_text("Directory <%s> stays locked by another process: the "
                                       "vector dataset's files are renamed without its lock")
                          : G_lib_text("Directory <%s> stays locked by another process: the "
                                       "raster's files are renamed without its lock"),
                      files.directory.c_str());
        G_hold_fatal_signals();
    }
    ~commit_guard() {
        flock(directory_fd_, LOCK_UN);
        G_release_fatal_signals();
    }
    commit_guard(const commit_guard &) = delete;
    commit_guard &operator=(const commit_guard &) = delete;

  private:
    int directory_fd_;
};

// Opens a file of the private directory that this run made, without
// following a link and without blocking: anything but a regular file of this
// user is refused unopened (-1, errno set).
int open_work_file(const output_files &files, const std::string &name) {
    const int fd =
        openat(files.work_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 ||
        (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid()))
        return fd;
    close(fd);
    errno = EINVAL;
    return -1;
}

std::string sync_file(const output_files &files, const std::string &name) {
    const int fd = open_work_file(files, name);
    if (fd < 0 || fsync(fd) != 0) {
        const int error = errno;
        if (fd >= 0)
            close(fd);
        return G_format_text(
            files.vector ? G_lib_text("Unable to sync <%s> of vector dataset <%s> to disk: %s")
                         : G_lib_text("Unable to sync <%s> of raster <%s> to disk: %s"),
            name.c_str(), files.final_name.c_str(), std::strerror(error));
    }
    close(fd);
    return {};
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The private directory must still be at its name and the final directory
// at its path: a replacement of either by another user would otherwise get
// the files, or make them land elsewhere than the caller named.
std::string moved_problem(const output_files &files) {
    struct stat held_work {
    }, at_name{}, held_directory{}, at_path{};
    const bool kept =
        fstat(files.work_fd, &held_work) == 0 &&
        fstatat(files.directory_fd, files.work_entry.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(held_work, at_name) && fstat(files.directory_fd, &held_directory) == 0 &&
        stat(files.directory.c_str(), &at_path) == 0 && same_file(held_directory, at_path);
    if (kept)
        return {};
    return G_format_text(
        files.vector
            ? G_lib_text("Vector dataset <%s> was not stored: directory <%s>, or the temporary "
                         "directory <%s> in it, was moved or replaced while it was written")
            : G_lib_text("Raster <%s> was not stored: directory <%s>, or the temporary directory "
                         "<%s> in it, was moved or replaced while the raster was written"),
        files.final_name.c_str(), files.directory.c_str(), files.work_entry.c_str());
}

// Moves a file of the private directory into the final directory, replacing
// what is there only with --overwrite; without it the step fails if the
// name appeared meanwhile (file systems without renameat2's flag get a hard
// link and an unlink).
int place_file(const output_files &files, const std::string &name) {
    const char *from = name.c_str();
    if (G_check_overwrite())
        return renameat(files.work_fd, from, files.directory_fd, from);
    if (renameat2(files.work_fd, from, files.directory_fd, from, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (linkat(files.work_fd, from, files.directory_fd, from, 0) != 0)
        return -1;
    return unlinkat(files.work_fd, from, 0);
}

// What stands at a target name may be replaced only as the early check of
// the output allowed: the same policy, asked again under the directory's lock.
std::string target_problem(const output_files &files, const std::string &target) {
    if (target == in_directory(files.directory, files.base))
        return files.vector ? G_new_vector_problem(files.final_name.c_str())
                            : G_new_file_problem(files.final_name.c_str());
    return written_beside_problem(files, fs::path(target).filename().string());
}

// Removes the earlier raster's stale sidecars that the new one does not
// replace, before the renames. Without --overwrite any of them stops the
// commit, also one that appeared while the run computed; anything but a
// regular file stops it too (the early check refuses both before any work).
std::string remove_stale_sidecars(const output_files &files,
                                  const std::vector<std::string> &incoming) {
    for (const std::string &sidecar : sidecars_present(files)) {
        if (std::find(incoming.begin(), incoming.end(), sidecar) != incoming.end())
            continue;
        const std::string path = in_directory(files.directory, sidecar);
        if (std::string problem = sidecar_problem(files, sidecar); !problem.empty())
            return problem;
        if (unlinkat(files.directory_fd, sidecar.c_str(), 0) != 0 && errno != ENOENT)
            return G_format_text(
                G_lib_text("Unable to remove <%s>, a stale sidecar of raster <%s>: %s"),
                path.c_str(), files.final_name.c_str(), std::strerror(errno));
    }
    return {};
}

// Removes the earlier dataset's files that the new one leaves out (a
// shapefile's coordinate system where the new one has none), checked again
// under the directory's lock: only regular files are removed.
std::string remove_stale_files(const output_files &files, const std::vector<std::string> &stale) {
    for (const std::string &file : stale) {
        const std::string path = in_directory(files.directory, file);
        struct stat status {};
        if (fstatat(files.directory_fd, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        std::string problem =
            S_ISREG(status.st_mode)
                ? G_new_vector_problem(path.c_str())
                : G_format_text(G_lib_text("<%s> is no longer a regular file"), path.c_str());
        if (problem.empty() && unlinkat(files.directory_fd, file.c_str(), 0) != 0 &&
            errno != ENOENT)
            problem = std::strerror(errno);
        if (!problem.empty())
            return G_format_text(
                G_lib_text("Unable to remove <%s>, a stale file of vector dataset <%s>: %s"),
                path.c_str(), files.final_name.c_str(), problem.c_str());
    }
    return {};
}

std::string sync_directory(const output_files &files) {
    // Some file systems cannot, nor can a directory held without reading rights.
    if (fsync(files.directory_fd) == 0 || errno == EINVAL || errno == EBADF)
        return {};
    return G_format_text(G_lib_text("Unable to sync directory <%s> to disk: %s"),
                         files.directory.c_str(), std::strerror(errno));
}

// An unpredictable name for a private directory.
std::string private_name() {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::string name = std::string(".") + G_program_name() + "-";
    for (int i = 0; i < 6; ++i)
        name += letters[source() % (sizeof letters - 1)];
    return name;
}

// Creates the private directory in the held final directory, exclusively,
// with no rights for others from the start (never changed afterwards, which
// would clear the S_ISGID bit and group it inherits from a setgid
// directory), and opens it without following a link. Returns its descriptor,
// or -1 with errno set.
int make_private_directory(output_files &files) {
    for (int tries = 0; tries < 100; ++tries) {
        files.work_entry = private_name();
        if (mkdirat(files.directory_fd, files.work_entry.c_str(), S_IRWXU) == 0)
            return openat(files.directory_fd, files.work_entry.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

bool is_empty_directory(int fd) {
    const int listing = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *stream = listing >= 0 ? fdopendir(listing) : nullptr;
    if (stream == nullptr) {
        if (listing >= 0)
            close(listing);
        return false;
    }
    bool empty = true;
    while (const dirent *entry = readdir(stream))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            empty = false;
    closedir(stream);
    return empty;
}

// Why the directory opened is not the one made, as an errno value, or 0: it
// must be a directory of this user, with no rights for others, empty, and
// reachable through /proc/self/fd. A umask that took the owner's own rights
// away gets them back (the only change of its mode, keeping S_ISGID where
// the kernel lets it).
int private_directory_error(const output_files &files) {
    struct stat status {
    }, reached{};
    if (fstat(files.work_fd, &status) != 0)
        return errno;
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & (S_IRWXG | S_IRWXO)) != 0 || !is_empty_directory(files.work_fd))
        return EPERM;
    if ((status.st_mode & S_IRWXU) != S_IRWXU &&
        fchmod(files.work_fd, (status.st_mode & 07777) | S_IRWXU) != 0)
        return errno;
    if (stat(files.work_dir.c_str(), &reached) != 0)
        return errno;
    return same_file(status, reached) ? 0 : EPERM;
}

void close_directories(output_files &files) {
    if (files.work_fd >= 0)
        close(files.work_fd);
    if (files.directory_fd >= 0)
        close(files.directory_fd);
    files.work_fd = -1;
    files.directory_fd = -1;
}

} // namespace

namespace {

// The output directories as first opened, by the check before any work: a
// later output in a directory of that name goes into the directory then
// checked, whatever its name leads to by now (the commit refuses a name that
// no longer leads there). Held for the life of the process.
std::map<std::string, int> &opened_directories() {
    static auto *const opened = new std::map<std::string, int>;
    return *opened;
}

// A descriptor of the directory, a copy of the one first opened under its
// name, or -1 with errno set. One that can be written but not read is held
// without reading rights: the calls relative to it work, its lock and its
// sync do not.
int held_directory(const std::string &directory) {
    const auto found = opened_directories().find(directory);
    if (found != opened_directories().end())
        return fcntl(found->second, F_DUPFD_CLOEXEC, 0);
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept >= 0)
        opened_directories().emplace(directory, kept);
    return fd;
}

} // namespace

output_files output_files_for(const char *name) {
    const fs::path path(name);
    output_files files;
    files.final_name = name;
    files.directory = path.has_parent_path() ? path.parent_path().string() : ".";
    files.base = path.filename().string();
    return files;
}

void make_work_files(output_files &files) {
    files.directory_fd = held_directory(files.directory);
    // A signal between the creation and the registration would leave the
    // directory behind: it waits until the directory is registered.
    G_hold_fatal_signals();
    files.work_fd = files.directory_fd < 0 ? -1 : make_private_directory(files);
    int error = errno;
    if (files.work_fd >= 0) {
        files.work_dir = "/proc/self/fd/" + std::to_string(files.work_fd);
        files.work_name = in_directory(files.work_dir, files.base);
        error = private_directory_error(files);
        // What was opened is not what was made: it may be anyone's, and is
        // left as it is.
        if (error != 0)
            close_directories(files);
    } else if (files.directory_fd >= 0 && !files.work_entry.empty()) {
        unlinkat(files.directory_fd, files.work_entry.c_str(), AT_REMOVEDIR);
    }
    if (files.work_fd >= 0)
        G_add_signal_cleanup(files.directory_fd, files.work_entry.c_str(), files.work_fd);
    G_release_fatal_signals();
    if (files.work_fd < 0) {
        close_directories(files);
        G_fatal_error(
            files.vector
                ? G_lib_text(
                      "Unable to create a temporary directory beside vector dataset <%s>: %s")
                : G_lib_text("Unable to create a temporary directory beside raster <%s>: %s"),
            files.final_name.c_str(), std::strerror(error));
    }
    pause_point("made");
}

void discard_work_files(output_files &files) {
    if (files.work_fd < 0)
        return;
    G_hold_fatal_signals();
    G_remove_held_directory(files.directory_fd, files.work_entry.c_str(), files.work_fd);
    G_remove_signal_cleanup(files.work_fd);
    close_directories(files);
    G_release_fatal_signals();
}

std::vector<std::string> declared_work_files(const output_files &files, GDALDataset &written,
                                             std::string &problem) {
    const std::string prefix = files.work_dir + "/";
    std::vector<std::string> names;
    const string_list listed(written.GetFileList());
    for (char **file = listed.get(); file != nullptr && *file != nullptr; ++file) {
        const std::string path = *file;
        if (path.rfind(prefix, 0) != 0)
            continue;
        const std::string name = path.substr(prefix.size());
        if (!name.empty() && name.find('/') == std::string::npos &&
            name.rfind(staging_file, 0) != 0 &&
            std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    const auto main_file = std::find(names.begin(), names.end(), files.base);
    if (main_file != names.end())
        std::rotate(main_file, main_file + 1, names.end());
    else
        problem =
            G_format_text(files.vector ? G_lib_text("Vector dataset <%s> was not written: the "
                                                    "driver left no file <%s>")
                                       : G_lib_text("Raster <%s> was not written: the driver left "
                                                    "no file <%s>"),
                          files.final_name.c_str(), files.base.c_str());
    return names;
}

std::string commit_work_files(output_files &files, const std::vector<std::string> &declared,
                              const beside_check &beside, bool hold_signals_after) {
    pause_point("commit");
    std::string problem;
    for (const std::string &name : declared)
        if (problem.empty())
            problem = sync_file(files, name);
    bool interrupted = false;
    {
        const commit_guard guard(files);
        // A fatal signal that reached the process before the renames ends
        // the run without them, also one that no thread has taken yet.
        interrupted = G_fatal_signal_arrived() != 0;
        if (interrupted)
            problem = G_format_text(
                files.vector ? G_lib_text("Vector dataset <%s> was not stored: the run was "
                                          "interrupted")
                             : G_lib_text("Raster <%s> was not stored: the run was interrupted"),
                files.final_name.c_str());
        if (problem.empty())
            problem = moved_problem(files);
        for (const std::string &name : declared)
            if (problem.empty())
                problem = target_problem(files, in_directory(files.directory, name));
        if (problem.empty())
            problem = remove_stale_sidecars(files, declared);
        std::vector<std::string> stale;
        if (problem.empty() && beside)
            problem = beside(stale);
        if (problem.empty())
            problem = remove_stale_files(files, stale);
        std::vector<std::string> placed;
        for (const std::string &name : declared) {
            if (!problem.empty())
                break;
            if (place_file(files, name) == 0) {
                placed.push_back(name);
                continue;
            }
            const int error = errno;
            // Without --overwrite, what this run placed is its own: it goes again.
            if (!G_check_overwrite())
                for (const std::string &own : placed)
                    unlinkat(files.directory_fd, own.c_str(), 0);
            const std::string to = in_directory(files.directory, name);
            if (error == EEXIST)
                problem = target_problem(files, to);
            if (problem.empty())
                problem = G_format_text(G_lib_text("Unable to rename <%s> to <%s>: %s"),
                                        in_directory(files.work_entry, name).c_str(), to.c_str(),
                                        std::strerror(error));
        }
        if (problem.empty())
            problem = sync_directory(files);
        discard_work_files(files);
        if (problem.empty() && hold_signals_after)
            G_hold_fatal_signals(); // never released
    }
    if (interrupted)
        G_wait_for_fatal_signal();
    return problem;
}

private_temporaries::private_temporaries(const output_files &files) {
    const char *previous = CPLGetThreadLocalConfigOption("CPL_TMPDIR", nullptr);
    had_ = previous != nullptr;
    if (had_)
        previous_ = previous;
    CPLSetThreadLocalConfigOption("CPL_TMPDIR", files.work_dir.c_str());
}

private_temporaries::~private_temporaries() {
    CPLSetThreadLocalConfigOption("CPL_TMPDIR", had_ ? previous_.c_str() : nullptr);
}

void pause_point(const char *stage) {
    static const char *const wanted = std::getenv("KORVANE_PAUSE_AT");
    if (wanted != nullptr && std::strcmp(wanted, stage) == 0)
        raise(SIGSTOP);
}

} // namespace korvane_raster
