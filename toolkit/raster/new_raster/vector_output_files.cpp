// New vector datasets written through OGR with the safety of a new raster:
// into a private directory beside the final name, committed file by file
// onto it only when complete, removed by a failed or interrupted run.
#include "raster_private.h"

#include "gis.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <sys/stat.h>

namespace korvane_raster {
namespace {

// Vector datasets being written; never destroyed, as the process's exit
// removes what is left.
std::vector<std::unique_ptr<output_files>> &open_vectors() {
    static auto *const list = new std::vector<std::unique_ptr<output_files>>;
    return *list;
}

auto find_open_vector(const char *name) {
    return std::find_if(open_vectors().begin(), open_vectors().end(),
                        [&](const auto &files) { return files->final_name == name; });
}

// Error handler: a run that fails leaves no part of a new dataset behind.
void discard_new_vector(void *closure) {
    auto *files = static_cast<output_files *>(closure);
    discard_work_files(*files);
    std::erase_if(open_vectors(), [&](const auto &held) { return held.get() == files; });
}

} // namespace
} // namespace korvane_raster

using namespace korvane_raster;

std::string Rast_begin_vector_output(const char *name) {
    ensure_gdal();
    if (name == nullptr || name[0] == '\0')
        G_fatal_error(G_lib_text("Unable to create a vector dataset without a name"));
    if (const char *problem = G_new_file_problem(name); *problem != '\0')
        G_fatal_error("%s", problem);
    if (find_open_vector(name) != open_vectors().end())
        G_fatal_error(G_lib_text("Vector dataset <%s> is already being written"), name);
    auto files = std::make_unique<output_files>(output_files_for(name));
    make_work_files(*files);
    G_add_error_handler(discard_new_vector, files.get());
    std::string work_name = files->work_name;
    open_vectors().push_back(std::move(files));
    return work_name;
}

void Rast_check_vector_output(const char *name, GDALDataset &dataset) {
    const auto found = find_open_vector(name);
    if (found == open_vectors().end())
        G_fatal_error(G_lib_text("Vector dataset <%s> is not being written"), name);
    const output_files &files = **found;
    std::string problem;
    for (const std::string &file : declared_work_files(files, dataset, problem))
        if (file != files.base)
            if (const std::string beside = written_beside_problem(files, file); !beside.empty())
                G_fatal_error("%s", beside.c_str());
    // Files that OGR reads as part of a shapefile without writing them (its
    // code page, its spatial indexes, its metadata): one beside the new
    // dataset would become part of it, whoever's it is.
    const char *driver = dataset.GetDriver() ? dataset.GetDriver()->GetDescription() : "";
    if (std::strcmp(driver, "ESRI Shapefile") != 0)
        return;
    const std::string stem = std::filesystem::path(files.base).stem().string();
    for (const char *suffix : {".cpg", ".CPG", ".qix", ".sbn", ".sbx", ".shp.xml", ".qmd"}) {
        const std::string path = files.directory + "/" + stem + suffix;
        struct stat status {};
        if (lstat(path.c_str(), &status) == 0)
            G_fatal_error(G_lib_text("Unable to create vector dataset <%s>: <%s> exists, and OGR "
                                     "would read it as part of the new dataset; move it away or "
                                     "choose another name"),
                          name, path.c_str());
    }
}

void Rast_commit_vector_output(const char *name) {
    const auto found = find_open_vector(name);
    if (found == open_vectors().end())
        G_fatal_error(G_lib_text("Vector dataset <%s> is not being written"), name);
    std::unique_ptr<output_files> files = std::move(*found);
    open_vectors().erase(found);
    G_remove_error_handler(discard_new_vector, files.get());
    std::string problem;
    std::vector<std::string> declared;
    {
        dataset_ptr written(GDALDataset::FromHandle(GDALOpenEx(files->work_name.c_str(),
                                                               GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                                               nullptr, nullptr, nullptr)));
        if (written)
            declared = declared_work_files(*files, *written, problem);
        else
            problem = G_format_text(G_lib_text("Unable to read back vector dataset <%s>: %s"), name,
                                    gdal_error_text().c_str());
    }
    if (problem.empty()) {
        problem = commit_work_files(*files, declared);
    } else {
        discard_work_files(*files);
    }
    if (!problem.empty())
        G_fatal_error("%s", problem.c_str());
}
