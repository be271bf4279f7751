// Bad input and faults, end to end: the built binary on real files that it
// must refuse, each case with its exit status and message, and a check that
// nothing was lost: every file in the working directory (an earlier output
// among them) keeps its bytes and no file is added. Then a run killed in the
// middle of writing, which must leave the earlier output as it was.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cpl_string.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "fault_files.h"
#include "grid_files.h"
#include "run_binary.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

// Creates a GeoTIFF of the given size in which no block is written: its
// file holds only the directory, whatever the grid's size.
void write_sparse_geotiff(const std::string &path, int rows, int cols) {
    GDALAllRegister();
    const char *options[] = {"TILED=YES", "BLOCKXSIZE=1024", "BLOCKYSIZE=1024", "COMPRESS=DEFLATE",
                             "SPARSE_OK=TRUE", nullptr};
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDataset *dataset =
        driver->Create(path.c_str(), cols, rows, 1, GDT_Byte, const_cast<char **>(options));
    ASSERT_NE(dataset, nullptr) << path;
    double transform[6] = {0.0, 1.0, 0.0, static_cast<double>(rows), 0.0, -1.0};
    dataset->SetGeoTransform(transform);
    GDALClose(GDALDataset::ToHandle(dataset));
}

struct bad_input_case {
    const char *name;
    // Writes the case's files into the directory the binary runs in (which
    // already holds the earlier output "out.tif") and gives its arguments.
    std::function<std::vector<std::string>(const scratch_directory &)> prepare;
    int status;
    const char *message; // a part of standard error
    bool needs_permission_checks = false; // root writes anywhere: skipped as root
};

void PrintTo(const bad_input_case &c, std::ostream *out) { *out << c.name; }

std::vector<std::string> read_into_earlier_output(const std::string &input) {
    return {"input=" + input, "output=out.tif", "--overwrite"};
}

const bad_input_case bad_input_cases[] = {
    {"input_missing",
     [](const scratch_directory &) { return read_into_earlier_output("missing.tif"); }, 1,
     "ERROR: Unable to open raster <missing.tif>: missing.tif: No such file or directory"},
    {"input_is_a_directory",
     [](const scratch_directory &dir) {
         fs::create_directory(dir.file("rasters"));
         return read_into_earlier_output("rasters");
     },
     1, "ERROR: Unable to open raster <rasters>: it is a directory"},
    {"input_is_a_text_file",
     [](const scratch_directory &dir) {
         write_text(dir.file("notes.txt"), "flow directions, see the attached raster\n");
         return read_into_earlier_output("notes.txt");
     },
     1, "ERROR: Unable to open raster <notes.txt>: `notes.txt' not recognized"},
    {"input_is_a_truncated_geotiff",
     [](const scratch_directory &dir) {
         const std::string path = dir.file("cut.tif");
         write_geotiff(path, 64, 64, GDT_Int32, [](int r, int c) { return power2_codes[(r * 3 + c) % 8]; },
                       {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"});
         fs::resize_file(path, fs::file_size(path) * 3 / 5);
         return read_into_earlier_output("cut.tif");
     },
     1, "ERROR: Unable to read raster <cut.tif>"},
    {"input_of_float32_cells",
     [](const scratch_directory &dir) {
         write_geotiff(dir.file("float.tif"), 3, 3, GDT_Float32, [](int, int) { return 1.0; });
         return read_into_earlier_output("float.tif");
     },
     1, "ERROR: Type of flow direction raster <float.tif> must be CELL"},
    {"input_of_uint32_above_the_cell_range",
     [](const scratch_directory &dir) {
         write_geotiff(dir.file("big.tif"), 4, 5, GDT_UInt32,
                       [](int r, int c) { return r == 2 && c == 3 ? 3000000000.0 : 1.0; });
         return read_into_earlier_output("big.tif");
     },
     1,
     "ERROR: Raster <big.tif> holds the value 3000000000 (row 2, column 3), which does not fit a "
     "32-bit integer cell"},
    {"output_directory_missing",
     [](const scratch_directory &dir) {
         write_small_input(dir.file("in.tif"));
         return std::vector<std::string>{"input=in.tif", "output=missing/out.tif"};
     },
     1, "ERROR: Unable to create raster <missing/out.tif>: directory <missing> does not exist"},
    {"output_directory_not_writable",
     [](const scratch_directory &dir) {
         write_small_input(dir.file("in.tif"));
         fs::create_directory(dir.file("locked"));
         fs::permissions(dir.file("locked"), fs::perms::owner_read | fs::perms::owner_exec);
         return std::vector<std::string>{"input=in.tif", "output=locked/out.tif"};
     },
     1, "ERROR: Unable to create raster <locked/out.tif>: directory <locked> is not writable",
     true},
    {"output_parent_is_a_file",
     [](const scratch_directory &dir) {
         write_small_input(dir.file("in.tif"));
         return std::vector<std::string>{"input=in.tif", "output=in.tif/out.tif"};
     },
     1, "ERROR: Unable to create raster <in.tif/out.tif>: <in.tif> is not a directory"},
    {"output_is_the_input",
     [](const scratch_directory &dir) {
         write_small_input(dir.file("in.tif"));
         return std::vector<std::string>{"input=in.tif", "output=./in.tif", "--overwrite"};
     },
     1, "ERROR: Output raster <./in.tif> is the input raster <in.tif>"},
    {"output_exists_without_overwrite",
     [](const scratch_directory &dir) {
         write_small_input(dir.file("in.tif"));
         return std::vector<std::string>{"input=in.tif", "output=out.tif"};
     },
     1, "ERROR: Raster <out.tif> already exists; use --overwrite to replace it"},
    {"grid_too_large_as_vrt",
     [](const scratch_directory &dir) {
         // 300000 x 300000 cells: a 360 GB grid, described in a few bytes.
         write_text(dir.file("huge.vrt"),
                    "<VRTDataset rasterXSize=\"300000\" rasterYSize=\"300000\">\n"
                    "  <GeoTransform>0, 1, 0, 300000, 0, -1</GeoTransform>\n"
                    "  <VRTRasterBand dataType=\"Byte\" band=\"1\"/>\n"
                    "</VRTDataset>\n");
         return read_into_earlier_output("huge.vrt");
     },
     1,
     "ERROR: Flow direction raster <huge.vrt> of 300000 rows and 300000 columns needs "
     "360000000000 bytes of memory for its grid, but only "},
    {"grid_too_large_as_sparse_geotiff",
     [](const scratch_directory &dir) {
         write_sparse_geotiff(dir.file("sparse.tif"), 300000, 300000);
         return read_into_earlier_output("sparse.tif");
     },
     1,
     "ERROR: Flow direction raster <sparse.tif> of 300000 rows and 300000 columns needs "
     "360000000000 bytes of memory for its grid, but only "},
};

class BadInput : public testing::TestWithParam<bad_input_case> {};

TEST_P(BadInput, ExitsWithItsMessageAndLosesNothing) {
    const bad_input_case &row = GetParam();
    if (row.needs_permission_checks && geteuid() == 0)
        GTEST_SKIP() << "permission bits do not stop root from writing";
    scratch_directory dir;
    // The earlier output: a raster of its own, to stay as it is.
    write_geotiff(dir.file("out.tif"), 2, 2, GDT_Float32, [](int r, int c) { return r * 10.0 + c; });
    const std::vector<std::string> arguments = row.prepare(dir);
    const tree_snapshot before = snapshot(dir.file(""));

    const run_result run = run_binary(arguments, {.environment = {}, .directory = dir.file("")});
    EXPECT_EQ(run.status, row.status) << run.err;
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    if (std::string(row.message).find("Unable to create raster") != std::string::npos) {
        EXPECT_EQ(run.err.find("Reading flow direction raster"), std::string::npos)
            << "an output that cannot be created is refused before any work";
    }

    const tree_snapshot after = snapshot(dir.file(""));
    EXPECT_EQ(after.size(), before.size()) << "a file was added or removed";
    for (const auto &[name, bytes] : before) {
        const auto found = after.find(name);
        ASSERT_NE(found, after.end()) << name << " is gone";
        EXPECT_TRUE(found->second == bytes) << name << " changed";
    }
    for (const auto &[name, bytes] : after)
        EXPECT_TRUE(before.count(name)) << "stray file " << name;

    if (row.needs_permission_checks)
        fs::permissions(dir.file("locked"), fs::perms::owner_all);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInput, testing::ValuesIn(bad_input_cases),
                         [](const testing::TestParamInfo<bad_input_case> &param) {
                             return std::string(param.param.name);
                         });

std::uintmax_t size_or_zero(const std::string &path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// A run killed with SIGKILL while it writes its output can run no clean-up:
// the earlier raster of that name must still be byte for byte what it was,
// and what the run leaves is its private directory beside the output.
TEST(KilledRun, LeavesTheEarlierOutputUntouched) {
    scratch_directory dir;
    // 4000 x 4000 directions: long enough to write that it can be caught
    // at it, the more so with the slowest DEFLATE on one thread.
    std::mt19937 rng(4000);
    write_geotiff(dir.file("in.tif"), 4000, 4000, GDT_Byte,
                  [&](int, int) { return power2_codes[rng() % 8]; });
    write_small_input(dir.file("small.tif"));
    const run_result earlier =
        run_binary({"input=small.tif", "output=out.tif"}, {.environment = {}, .directory = dir.file("")});
    ASSERT_EQ(earlier.status, 0) << earlier.err;
    const std::string earlier_bytes = file_bytes(dir.file("out.tif"));

    const pid_t child = start_binary({"input=in.tif", "output=out.tif", "--overwrite"}, dir.file(""),
                                     {"KORVANE_CREATE_OPTIONS=TILED=YES COMPRESS=DEFLATE ZLEVEL=9 "
                                     "NUM_THREADS=1"});
    ASSERT_GT(child, 0);
    // The run writes inside a private directory beside the output.
    const auto temporary_file = [&] {
        for (const std::string &name : dir.listing())
            if (name.rfind(".uflen-", 0) == 0 && fs::exists(dir.file(name + "/out.tif")))
                return dir.file(name + "/out.tif");
        return std::string();
    };
    std::string temporary;

    // Wait for rows to reach the temporary file: more bytes than the trial
    // rasters of the output's checks (2 x 2 cells, in private directories of
    // their own that come and go first) ever hold. The limit only keeps a
    // broken run from hanging the test.
    constexpr std::uintmax_t trial_bytes = std::uintmax_t{64} << 10;
    const auto rows_reached = [&] {
        temporary = temporary_file();
        return !temporary.empty() && size_or_zero(temporary) > trial_bytes;
    };
    const auto waited_too_long = [start = std::chrono::steady_clock::now()](int seconds) {
        return std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds);
    };
    int wait_status = 0;
    bool ended_early = false;
    while (!rows_reached() && !waited_too_long(300)) {
        if (waitpid(child, &wait_status, WNOHANG) == child) {
            ended_early = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!ended_early) {
        EXPECT_TRUE(fs::exists(temporary)) << "no temporary file appeared";
        kill(child, SIGKILL);
        waitpid(child, &wait_status, 0);
    }
    ASSERT_FALSE(ended_early) << "the run ended before it could be killed, status " << wait_status;
    ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL) << wait_status;

    EXPECT_TRUE(file_bytes(dir.file("out.tif")) == earlier_bytes) << "the earlier output changed";
    EXPECT_EQ(read_float_raster(dir.file("out.tif")).rows, 4);
    for (const std::string &name : dir.listing()) {
        if (name == "in.tif" || name == "small.tif" || name == "out.tif")
            continue;
        EXPECT_EQ(name.rfind(".uflen-", 0), 0u) << "stray file " << name;
    }
}

} // namespace
