// Files and child processes for the tests of faults through the binary.
#include "fault_files.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cpl_string.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "grid_files.h"

// Runs programs as child processes and compares directory trees from before and after a run.
// snapshot turns a tree into a map from relative path to content, and expect_only_outputs_changed
// compares two such maps. The raster helpers pass a function of row and column to write_geotiff,
// which fills the file row by row. start_binary puts the program's path before the arguments and
// leaves the spawn to start_command; the process id goes to wait_for, which reaps the child. The
// environment declared here is what a child inherits.
extern char **environ;

namespace fs = std::filesystem;

const long power2_codes[8] = {1, 2, 4, 8, 16, 32, 64, 128};

tree_snapshot snapshot(const std::string &root) {
    tree_snapshot entries;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root)) {
        // Lexically: fs::relative would resolve a link to its target's name.
        const std::string name = entry.path().lexically_relative(root).string();
        // symlink_status does not follow a link, so even a dangling one is recorded by its
        // target's text and nothing is read through it.
        const fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status))
            entries[name] = "<link to " + fs::read_symlink(entry.path()).string() + ">";
        else if (fs::is_directory(status))
            entries[name] = "<directory>";
        else if (fs::is_regular_file(status))
            entries[name] = file_bytes(entry.path().string());
        else
            entries[name] =
                "<special file " + std::to_string(static_cast<int>(status.type())) + ">";
    }
    return entries;
}

void expect_only_outputs_changed(const tree_snapshot &before, const tree_snapshot &after,
                                 const std::set<std::string> &outputs) {
    for (const auto &[name, bytes] : before) {
        if (outputs.count(name))
            continue;
        const auto found = after.find(name);
        // ASSERT_NE leaves the function here, since the end iterator must not be dereferenced
        // below; changed and stray entries only record a failure and the loops go on.
        ASSERT_NE(found, after.end()) << name << " is gone";
        // Comparing inside EXPECT_TRUE keeps the contents of both files out of the failure
        // message.
        EXPECT_TRUE(found->second == bytes) << name << " changed";
    }
    for (const auto &[name, bytes] : after)
        EXPECT_TRUE(before.count(name) || outputs.count(name)) << "stray file " << name;
}

void write_geotiff(const std::string &path, int rows, int cols, GDALDataType type,
                   const std::function<double(int, int)> &value,
                   const std::vector<std::string> &options) {
    GDALAllRegister();
    CPLStringList creation;
    for (const std::string &option : options)
        creation.AddString(option.c_str());
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDataset *dataset = driver->Create(path.c_str(), cols, rows, 1, type, creation.List());
    ASSERT_NE(dataset, nullptr) << path;
    // Row 0 is the northern edge: the row step is negative, so row 1 starts at 4099970.
    double transform[6] = {500000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0};
    dataset->SetGeoTransform(transform);
    std::vector<double> row(static_cast<size_t>(cols));
    // Calls `value` once per cell in row-major order, which a stateful function such as the one in
    // write_random_directions depends on for a repeatable raster.
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < cols; c++)
            row[static_cast<size_t>(c)] = value(r, c);
        ASSERT_EQ(dataset->GetRasterBand(1)->RasterIO(GF_Write, 0, r, cols, 1, row.data(), cols, 1,
                                                      GDT_Float64, 0, 0, nullptr),
                  CE_None);
    }
    // Closing flushes what GDAL still holds, so another process can read the whole file only after
    // this.
    GDALClose(GDALDataset::ToHandle(dataset));
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

void write_random_directions(const std::string &path, int side) {
    // The standard fixes the sequence of mt19937, and % 8 avoids a library-defined distribution,
    // so one side gives the same raster everywhere.
    std::mt19937 rng(static_cast<unsigned>(side));
    write_geotiff(path, side, side, GDT_Byte, [&](int, int) { return power2_codes[rng() % 8]; });
}

void write_small_input(const std::string &path) {
    // In row 0 the index runs 0, 2, 4, 6, 0, which gives the codes 1, 4, 16, 64, 1.
    write_geotiff(path, 4, 5, GDT_Byte, [](int r, int c) { return power2_codes[(r + 2 * c) % 8]; });
}

pid_t start_binary(const std::vector<std::string> &arguments, const std::string &directory,
                   const std::vector<std::string> &extra_environment,
                   const std::string &error_file) {
    std::vector<std::string> words = {UFLEN_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return start_command(words, directory, extra_environment, error_file);
}

pid_t start_command(std::vector<std::string> words, const std::string &directory,
                    const std::vector<std::string> &extra_environment,
                    const std::string &error_file) {
    // The pointers lead into the strings of `words`, a copy owned by this call, which therefore
    // must not change until posix_spawn has returned.
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
    // Built only once `environment` is complete, because growing that vector would move its
    // strings and leave these pointers dangling.
    std::vector<char *> envp;
    envp.reserve(environment.size() + 1);
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                     error_file.empty() ? "/dev/null" : error_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Actions run in the order they were added: a relative error_file is opened from the caller's
    // directory, but a relative argv[0] is looked up from `directory`.
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    pid_t child = -1;
    // posix_spawn reports failure by its return value, not through errno, and does not search
    // PATH.
    const int error = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? child : -1;
}

int wait_for(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -1;
    // Without WUNTRACED, waitpid returns only for a child that has ended, by exit or by signal;
    // SIGKILL (9) gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
