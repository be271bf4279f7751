// The files of a new raster until it is complete, and their commit onto the
// final name.
//
// A new raster "<dir>/<name>" is written inside a private directory
// "<dir>/.<program>-XXXXXX" (mkdtemp: mode 0700, an unpredictable name,
// created exclusively, so that no one else can plant or open anything in
// it), under its final file name, so that every sidecar its
// driver writes ("<name>.aux.xml", "<stem>.prj", an ENVI header) is named as it
// will be. Only when the raster, its title and its history are complete is each
// file synced and renamed into <dir>, the main file last. A run that fails or
// is interrupted removes the private directory; an earlier raster of that
// name is never opened, truncated or deleted before the rename replaces it.
#include "raster_private.h"

#include "gis.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane_raster {
namespace {

namespace fs = std::filesystem;

// Sidecars that GDAL reads beside a raster of any format, matching their
// names without regard to case: NAME.aux.xml, NAME.ovr, NAME.msk, NAME.aux
// and STEM.aux. An earlier raster's would describe the new one wrongly, so
// they go (regular files only, with --overwrite).
const char *const stale_suffixes[] = {".aux.xml", ".ovr", ".msk", ".aux"};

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
    explicit commit_guard(const std::string &directory)
        : directory_fd_(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        // Any user who can read the directory can hold its lock: after a
        // while the commit goes on without it, saying so.
        bool locked = directory_fd_ < 0;
        for (int tries = 0; !locked && tries < lock_tries; ++tries) {
            locked = flock(directory_fd_, LOCK_EX | LOCK_NB) == 0;
            if (!locked)
                usleep(lock_wait_microseconds);
        }
        if (!locked)
            G_warning(
                G_lib_text("Directory <%s> stays locked by another process: the raster's files "
                           "are renamed without its lock"),
                directory.c_str());
        G_hold_fatal_signals();
    }
    ~commit_guard() {
        if (directory_fd_ >= 0)
            close(directory_fd_); // releases the lock
        G_release_fatal_signals();
    }
    commit_guard(const commit_guard &) = delete;
    commit_guard &operator=(const commit_guard &) = delete;

  private:
    int directory_fd_;
};

std::string sync_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || fsync(fd) != 0) {
        const int error = errno;
        if (fd >= 0)
            close(fd);
        return G_format_text(G_lib_text("Unable to sync <%s> to disk: %s"), path.c_str(),
                             std::strerror(error));
    }
    close(fd);
    return {};
}

// Renames without replacing: the step fails if the name appeared meanwhile.
// File systems without renameat2's flag get a hard link and an unlink.
int rename_no_replace(const std::string &from, const std::string &to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (link(from.c_str(), to.c_str()) != 0)
        return -1;
    return unlink(from.c_str());
}

// The files of the private directory, the main file last.
std::vector<std::string> work_file_names(const output_files &files, std::string &problem) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(files.work_dir, error), end; !error && entry != end;
         entry.increment(error))
        names.push_back(entry->path().filename().string());
    if (error)
        problem = G_format_text(
            G_lib_text("Unable to list directory <%s> to complete raster <%s>: %s"),
            files.work_dir.c_str(), files.final_name.c_str(), error.message().c_str());
    std::sort(names.begin(), names.end());
    const auto main_file = std::find(names.begin(), names.end(), files.base);
    if (main_file != names.end())
        std::rotate(main_file, main_file + 1, names.end());
    else if (problem.empty())
        problem =
            G_format_text(G_lib_text("Raster <%s> was not written: the driver left no file <%s>"),
                          files.final_name.c_str(), files.base.c_str());
    return names;
}

// What stands at a target name may be replaced only as the early check of
// the output allowed: the same policy, asked again under the directory's lock.
std::string target_problem(const output_files &files, const std::string &target) {
    const bool main_file = target == in_directory(files.directory, files.base);
    return G_new_file_problem(main_file ? files.final_name.c_str() : target.c_str());
}

// Removes the earlier raster's stale sidecars that the new one does not
// replace, before the renames. Without --overwrite any of them stops the
// commit, also one that appeared while the run computed; anything but a
// regular file stops it too (the early check refuses both before any work).
std::string remove_stale_sidecars(const output_files &files,
                                  const std::vector<std::string> &incoming) {
    for (const std::string &sidecar : stale_sidecars_of(files.directory, files.base)) {
        if (std::find(incoming.begin(), incoming.end(), sidecar) != incoming.end())
            continue;
        const std::string path = in_directory(files.directory, sidecar);
        if (const std::string problem = stale_sidecar_problem(path); !problem.empty())
            return problem;
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return G_format_text(
                G_lib_text("Unable to remove <%s>, a stale sidecar of raster <%s>: %s"),
                path.c_str(), files.final_name.c_str(), std::strerror(errno));
    }
    return {};
}

std::string sync_directory(const std::string &directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const bool synced = fsync(fd) == 0 || errno == EINVAL; // some file systems cannot
    const int error = errno;
    close(fd);
    if (!synced)
        return G_format_text(G_lib_text("Unable to sync directory <%s> to disk: %s"),
                             directory.c_str(), std::strerror(error));
    return {};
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
    std::string pattern =
        in_directory(files.directory, std::string(".") + G_program_name() + "-XXXXXX");
    // A signal between the creation and the registration would leave the
    // directory behind: it waits until the directory is registered.
    G_hold_fatal_signals();
    const bool made = mkdtemp(pattern.data()) != nullptr;
    const int error = errno;
    if (made)
        G_add_signal_cleanup(pattern.c_str());
    G_release_fatal_signals();
    if (!made)
        G_fatal_error(G_lib_text("Unable to create a temporary directory beside raster <%s>: %s"),
                      files.final_name.c_str(), std::strerror(error));
    files.work_dir = pattern;
    // mkdtemp's mode is reduced by the umask, which may take the owner's own
    // rights away.
    if (chmod(files.work_dir.c_str(), S_IRWXU) != 0) {
        const int chmod_error = errno;
        discard_work_files(files);
        G_fatal_error(G_lib_text("Unable to create a temporary directory beside raster <%s>: %s"),
                      files.final_name.c_str(), std::strerror(chmod_error));
    }
    files.work_name = in_directory(files.work_dir, files.base);
}

void discard_work_files(output_files &files) {
    if (files.work_dir.empty())
        return;
    std::error_code error;
    fs::remove_all(files.work_dir, error);
    G_remove_signal_cleanup(files.work_dir.c_str());
    files.work_dir.clear();
}

std::string stale_sidecar_problem(const std::string &path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return {};
    if (!S_ISREG(status.st_mode))
        return G_format_text(
            G_lib_text("Unable to create raster beside <%s>: it is not a regular file, "
                       "which is never removed, and GDAL would read it as part of the "
                       "new raster"),
            path.c_str());
    const char *problem = G_new_file_problem(path.c_str());
    return problem;
}

std::vector<std::string> stale_sidecars_of(const std::string &directory, const std::string &base) {
    std::vector<std::string> wanted;
    for (const char *suffix : stale_suffixes)
        wanted.push_back(lowered(base + suffix));
    const std::string stem = fs::path(base).stem().string();
    if (stem != base)
        wanted.push_back(lowered(stem + ".aux"));
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (std::find(wanted.begin(), wanted.end(), lowered(name)) != wanted.end())
            found.push_back(name);
    }
    return found;
}

std::string commit_work_files(output_files &files) {
    std::string problem;
    const std::vector<std::string> names = work_file_names(files, problem);
    for (const std::string &name : names)
        if (problem.empty())
            problem = sync_file(in_directory(files.work_dir, name));
    {
        const commit_guard guard(files.directory);
        for (const std::string &name : names)
            if (problem.empty())
                problem = target_problem(files, in_directory(files.directory, name));
        if (problem.empty())
            problem = remove_stale_sidecars(files, names);
        std::vector<std::string> placed;
        for (const std::string &name : names) {
            if (!problem.empty())
                break;
            const std::string from = in_directory(files.work_dir, name);
            const std::string to = in_directory(files.directory, name);
            const int result = G_check_overwrite() ? std::rename(from.c_str(), to.c_str())
                                                   : rename_no_replace(from, to);
            if (result == 0) {
                placed.push_back(name);
                continue;
            }
            const int error = errno;
            // Without --overwrite, what this run placed is its own: it goes again.
            if (!G_check_overwrite())
                for (const std::string &own : placed)
                    unlink(in_directory(files.directory, own).c_str());
            if (error == EEXIST)
                problem = target_problem(files, to);
            if (problem.empty())
                problem = G_format_text(G_lib_text("Unable to rename <%s> to <%s>: %s"),
                                        from.c_str(), to.c_str(), std::strerror(error));
        }
        discard_work_files(files);
    }
    if (problem.empty())
        problem = sync_directory(files.directory);
    return problem;
}

} // namespace korvane_raster
