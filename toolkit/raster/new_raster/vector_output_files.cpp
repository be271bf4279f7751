// New vector datasets written through OGR with the safety of a new raster:
// into a private directory beside the final name, committed file by file
// onto it only when complete, removed by a failed or interrupted run. Their
// life is a new output's (new_output.h): the same private files, the same
// commit and discard.
#include "new_output.h"

#include "gis.h"

#include <ogrsf_frmts.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane_raster {
namespace {

bool same_file_state(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A new vector dataset from its private directory to its commit.
class new_vector final : public new_output {
  public:
    explicit new_vector(const char *name) : new_output(name, true) {}
    using new_output::make_files;

    // The earlier dataset that a run updates (-l) as it was when copied, or
    // the earlier GeoPackage or SQLite file that it replaces whole as it was
    // when the run began: the commit replaces it only while it is so.
    void keep_earlier(const struct stat &status) {
        earlier_ = status;
        has_earlier_ = true;
    }
    std::string earlier_changed_problem() const;
    // Reads the dataset back (every feature of `layer` written) and commits
    // its files; a failure ends the run and leaves no file.
    void commit(const char *layer, long long features);

  private:
    struct stat earlier_ {};
    bool has_earlier_ = false;
};

new_vector &held_vector(const char *name) {
    new_output *held = held_output(name);
    if (held == nullptr || !held->files().vector)
        G_fatal_error(G_lib_text("Vector dataset <%s> is not being written"), name);
    return static_cast<new_vector &>(*held);
}

// Why the earlier dataset copied to be updated may no longer be replaced:
// another program changed it (a layer added or edited in QGIS) or put
// another file in its place since the copy, and the commit would lose that.
std::string new_vector::earlier_changed_problem() const {
    if (!has_earlier_)
        return {};
    struct stat now {};
    if (stat(files_.final_name.c_str(), &now) == 0 && same_file_state(now, earlier_))
        return {};
    return G_format_text(G_lib_text("Vector dataset <%s> changed while it was replaced: another "
                                    "program wrote it after the run began, and the new file "
                                    "would lose what it wrote; run again"),
                         files_.final_name.c_str());
}

bool is_sqlite_driver(const char *driver) {
    return std::strcmp(driver, "GPKG") == 0 || std::strcmp(driver, "SQLite") == 0;
}

bool exists_beside(const output_files &files, const std::string &file, struct stat &status) {
    return lstat((files.directory + "/" + file).c_str(), &status) == 0;
}

// SQLite plays a hot journal, or a write-ahead log with its index, that
// stands beside a database into it on the next open, whoever left it:
// another user's planted log, or the log of the earlier file still open in
// a viewer (QGIS opens GeoPackages in WAL mode). Neither may meet the new
// file: while one exists the output is refused.
std::string sqlite_companion_problem(const output_files &files, const char *driver) {
    if (!is_sqlite_driver(driver))
        return {};
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        struct stat status {};
        if (!exists_beside(files, files.base + suffix, status))
            continue;
        return G_format_text(
            G_lib_text("Unable to create vector dataset <%s>: <%s/%s%s> exists, and SQLite "
                       "would play it into the new file (a journal or write-ahead log, of "
                       "another's or of the earlier file still open); close what holds the "
                       "earlier file, or move it away, or choose another name"),
            files.final_name.c_str(), files.directory.c_str(), files.base.c_str(), suffix);
    }
    return {};
}

// A file that OGR reads beside a dataset of a driver as part of it. One
// that is `removable` may be the earlier dataset's own (OGR writes it, or a
// reader leaves it for the earlier file), stale beside the new one.
struct companion {
    const char *suffix;
    bool removable;
};

// A shapefile's coordinate system and code page, which OGR writes only for a
// layer that has them, and its spatial indexes and metadata, which it never
// writes; GML's schema (written beside it, and committed with it) and the
// class file a reader saves beside a GML file without one, which OGR reads
// before the schema.
std::vector<companion> companions_of(const char *driver) {
    if (std::strcmp(driver, "ESRI Shapefile") == 0)
        return {{".prj", true},  {".PRJ", false},     {".cpg", true},
                {".CPG", false}, {".qix", false},     {".sbn", false},
                {".sbx", false}, {".shp.xml", false}, {".qmd", false}};
    if (std::strcmp(driver, "GML") == 0)
        return {{".gfs", true}, {".xsd", true}};
    return {};
}

// Files that a driver writes beside the dataset without listing them: they
// are committed with it. GML's schema, named in the file itself.
std::vector<std::string> unlisted_files(const output_files &files, const char *driver) {
    if (std::strcmp(driver, "GML") != 0)
        return {};
    return {std::filesystem::path(files.base).stem().string() + ".xsd"};
}

// The files of the dataset written: those it lists, and those its driver
// writes unlisted that are there (all of them while `predicted`), the main
// file last.
std::vector<std::string> written_files(const output_files &files, GDALDataset &written,
                                       std::string &problem, bool predicted) {
    std::vector<std::string> declared = declared_work_files(files, written, problem);
    const char *driver = written.GetDriver() ? written.GetDriver()->GetDescription() : "";
    for (const std::string &file : unlisted_files(files, driver)) {
        struct stat status {};
        if (std::find(declared.begin(), declared.end(), file) != declared.end() ||
            (!predicted &&
             (fstatat(files.work_fd, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
              !S_ISREG(status.st_mode))))
            continue;
        declared.insert(declared.empty() ? declared.end() : declared.end() - 1, file);
    }
    return declared;
}

// The companions of the driver's datasets beside the output that the new
// dataset does not write are refused, unless one is the earlier dataset's
// own (removable, a regular file, replaced with --overwrite): that one is
// stale, and returned to be removed with the commit. `problem` says why not.
std::vector<std::string> stale_companion_files(const output_files &files, const char *driver,
                                               const std::vector<std::string> &declared,
                                               std::string &problem) {
    std::vector<std::string> stale;
    const std::vector<companion> companions = companions_of(driver);
    if (companions.empty())
        return stale;
    struct stat earlier {};
    const bool replaces_earlier = G_check_overwrite() &&
                                  stat(files.final_name.c_str(), &earlier) == 0 &&
                                  S_ISREG(earlier.st_mode);
    const std::string stem = std::filesystem::path(files.base).stem().string();
    for (const companion &c : companions) {
        const std::string file = stem + c.suffix;
        struct stat status {};
        if (std::find(declared.begin(), declared.end(), file) != declared.end() ||
            !exists_beside(files, file, status))
            continue;
        const std::string path = files.directory + "/" + file;
        if (c.removable && replaces_earlier && S_ISREG(status.st_mode) &&
            *G_new_vector_problem(path.c_str()) == '\0') {
            stale.push_back(file);
            continue;
        }
        problem = G_format_text(
            G_lib_text("Unable to create vector dataset <%s>: <%s> exists, and OGR would read "
                       "it as part of the new dataset; move it away or choose another name"),
            files.final_name.c_str(), path.c_str());
        return {};
    }
    return stale;
}

// A format written line by line (GeoJSON sequences, GML, JML) may end early
// on a full disk without an error from OGR: the dataset read back must hold
// every feature written.
std::string feature_count_problem(const output_files &files, GDALDataset &written,
                                  const char *layer, long long features) {
    OGRLayer *read = written.GetLayerByName(layer);
    const long long found = read != nullptr ? read->GetFeatureCount(TRUE) : -1;
    if (found == features && CPLGetLastErrorType() != CE_Failure)
        return {};
    return G_format_text(G_lib_text("Vector dataset <%s> was not written whole: %lld of its %lld "
                                    "features read back (%s)"),
                         files.final_name.c_str(), std::max(found, 0LL), features,
                         CPLGetLastErrorType() == CE_Failure ? gdal_error_text().c_str()
                                                             : G_lib_text("the disk may be full"));
}

// Copies the earlier dataset of the final name (a regular file, or a link
// to one) into the private directory under the same name; "" or why not.
std::string copy_earlier(new_vector &vector) {
    const output_files &files = vector.files();
    const int from = open(files.final_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (from < 0 || fstat(from, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (from >= 0)
            close(from);
        return {}; // nothing to start from: a new dataset
    }
    const int to = openat(files.work_fd, files.base.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    bool copied = to >= 0;
    std::vector<char> buffer(1 << 20);
    for (ssize_t got = 1; copied && got > 0;) {
        got = read(from, buffer.data(), buffer.size());
        copied = got >= 0;
        for (ssize_t done = 0; copied && done < got;) {
            const ssize_t put = write(to, buffer.data() + done, static_cast<size_t>(got - done));
            copied = put > 0;
            done += put;
        }
    }
    const int error = errno;
    struct stat after {};
    const bool unchanged = fstat(from, &after) == 0 && same_file_state(status, after);
    close(from);
    copied = to >= 0 && close(to) == 0 && copied;
    if (copied && !unchanged)
        return G_format_text(G_lib_text("Unable to copy vector dataset <%s> to update it: "
                                        "another program wrote it while it was copied; run "
                                        "again"),
                             files.final_name.c_str());
    if (copied) {
        vector.keep_earlier(status);
        return {};
    }
    return G_format_text(G_lib_text("Unable to copy vector dataset <%s> to update it: %s"),
                         files.final_name.c_str(), std::strerror(error));
}

} // namespace

void new_vector::commit(const char *layer, long long features) {
    const char *name = files_.final_name.c_str();
    const std::unique_ptr<new_output> released = release_output(*this);
    std::string problem;
    std::vector<std::string> declared;
    std::string driver;
    {
        CPLErrorReset(); // the read-back's own errors only
        dataset_ptr written(GDALDataset::FromHandle(GDALOpenEx(files_.work_name.c_str(),
                                                               GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                                               nullptr, nullptr, nullptr)));
        if (written) {
            declared = written_files(files_, *written, problem, false);
            if (problem.empty())
                problem = feature_count_problem(files_, *written, layer, features);
            driver = written->GetDriver() ? written->GetDriver()->GetDescription() : "";
        } else {
            problem = G_format_text(G_lib_text("Unable to read back vector dataset <%s>: %s"), name,
                                    gdal_error_text().c_str());
        }
    }
    if (!problem.empty()) {
        discard();
        G_fatal_error("%s", problem.c_str());
    }
    // The files beside it checked again, also those planted meanwhile. Once
    // the renames are done the output is complete: the signals held during
    // them stay held, and a fatal signal, also one that came during them, is
    // only noted while the run ends as it would have (exit status 0).
    const output_files &checked = files_;
    problem = commit_files(
        declared,
        [&](std::vector<std::string> &stale) {
            std::string beside = earlier_changed_problem();
            if (beside.empty())
                beside = sqlite_companion_problem(checked, driver.c_str());
            if (beside.empty())
                stale = stale_companion_files(checked, driver.c_str(), declared, beside);
            return beside;
        },
        true);
    if (!problem.empty())
        G_fatal_error("%s", problem.c_str());
    pause_point("committed");
}

} // namespace korvane_raster

using namespace korvane_raster;

std::string Rast_begin_vector_output(const char *name, const char *driver, bool from_earlier) {
    ensure_gdal();
    if (name == nullptr || name[0] == '\0')
        G_fatal_error(G_lib_text("Unable to create a vector dataset without a name"));
    if (const char *problem = G_new_vector_problem(name); *problem != '\0')
        G_fatal_error("%s", problem);
    auto created = std::make_unique<new_vector>(name);
    // Before the earlier file is opened or copied: SQLite would play the
    // journal or log into it, or the copy would miss their pages.
    if (const std::string problem = sqlite_companion_problem(created->files(), driver);
        !problem.empty())
        G_fatal_error("%s", problem.c_str());
    auto &vector = static_cast<new_vector &>(hold_output(std::move(created)));
    vector.make_files();
    if (from_earlier && G_check_overwrite())
        if (const std::string problem = copy_earlier(vector); !problem.empty())
            G_fatal_error("%s", problem.c_str());
    // A GeoPackage replaced whole was checked to hold no other layers: one
    // that another program adds meanwhile would be lost with it.
    struct stat earlier {};
    if (!from_earlier && G_check_overwrite() && is_sqlite_driver(driver) &&
        stat(name, &earlier) == 0 && S_ISREG(earlier.st_mode))
        vector.keep_earlier(earlier);
    return vector.files().work_name;
}

void Rast_check_vector_output(const char *name, GDALDataset &dataset) {
    const output_files &files = held_vector(name).files();
    // A driver that writes its file when the dataset is closed (LIBKML,
    // PDF) lists none yet: only the read-back before the commit needs it.
    // One that lists others but not it writes under other names (the
    // shapefile driver writes "P.shp" for "P.SHP").
    std::string unwritten;
    const std::vector<std::string> declared = written_files(files, dataset, unwritten, true);
    if (!unwritten.empty() && !declared.empty()) {
        std::string listed;
        for (const std::string &file : declared)
            listed += (listed.empty() ? "" : ", ") + file;
        G_fatal_error(G_lib_text("Unable to create vector dataset <%s>: its driver writes %s, "
                                 "not <%s>; name the output as its main file"),
                      name, listed.c_str(), files.base.c_str());
    }
    const char *driver = dataset.GetDriver() ? dataset.GetDriver()->GetDescription() : "";
    struct stat made {};
    if (fstatat(files.work_fd, files.base.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(made.st_mode))
        G_fatal_error(G_lib_text("Unable to create vector dataset <%s>: the OGR driver %s writes "
                                 "a directory, which is not replaced safely; write a GeoPackage "
                                 "(.gpkg) instead"),
                      name, driver);
    std::string problem;
    for (const std::string &file : declared)
        if (file != files.base)
            if (const std::string beside = written_beside_problem(files, file); !beside.empty())
                G_fatal_error("%s", beside.c_str());
    stale_companion_files(files, driver, declared, problem);
    if (!problem.empty())
        G_fatal_error("%s", problem.c_str());
}

void Rast_commit_vector_output(const char *name, const char *layer, long long features) {
    held_vector(name).commit(layer, features);
}
