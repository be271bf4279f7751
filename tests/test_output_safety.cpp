// Output safety through the binary: a run replaces nothing but its own
// output, never leaves a broken one, and refuses before any work what it
// cannot write. Each case checks the exit status, the message and that no
// file but the output changed, appeared or disappeared; then runs caught by a
// signal, a full disk, a file-size limit or a file appearing at the output's
// name, and the system calls that create the output.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "fault_files.h"
#include "grid_files.h"
#include "run_binary.h"

namespace {

namespace fs = std::filesystem;

struct safety_case {
    const char *name;
    // Writes the case's files into the run's directory (which holds the input
    // "in.tif" and an earlier output "out.tif") and gives the arguments.
    std::function<std::vector<std::string>(const scratch_directory &)> prepare;
    std::vector<std::string> environment;
    int status;
    const char *message;           // a part of standard error
    std::set<std::string> outputs; // the names the run may create, replace or remove
    bool before_any_work = false;  // refused before the input is read
    bool needs_root = false;       // creating a device
};

void PrintTo(const safety_case &c, std::ostream *out) { *out << c.name; }

std::vector<std::string> write_to(const std::string &output, bool overwrite = true) {
    std::vector<std::string> arguments = {"input=in.tif", "output=" + output};
    if (overwrite)
        arguments.emplace_back("--overwrite");
    return arguments;
}

// A preparation that writes nothing more.
std::function<std::vector<std::string>(const scratch_directory &)>
plain(const std::string &output) {
    return [output](const scratch_directory &) { return write_to(output); };
}

std::vector<std::string> with_options(const char *options) {
    return {std::string("KORVANE_CREATE_OPTIONS=") + options};
}

// The longest file name a directory takes, and one byte more.
const std::string longest_name = std::string(251, 'x') + ".tif";
const std::string too_long_name = std::string(252, 'x') + ".tif";

const safety_case safety_cases[] = {
    {"old_output_is_a_vrt_naming_other_files",
     [](const scratch_directory &dir) {
         write_text(dir.file("notes.txt"), "field notes\n");
         write_text(dir.file("out.tif"),
                    "<VRTDataset rasterXSize=\"5\" rasterYSize=\"4\"><VRTRasterBand "
                    "dataType=\"Byte\" band=\"1\"><SimpleSource><SourceFilename>" +
                        dir.file("notes.txt") +
                        "</SourceFilename></SimpleSource><SimpleSource><SourceFilename "
                        "relativeToVRT=\"1\">in.tif</SourceFilename></SimpleSource>"
                        "</VRTRasterBand></VRTDataset>");
         return write_to("out.tif");
     },
     {},
     0,
     "Total elapsed time",
     {"out.tif"}},
    {"output_is_a_link_to_a_file",
     [](const scratch_directory &dir) {
         fs::copy_file(dir.file("out.tif"), dir.file("target.tif"));
         fs::create_symlink("target.tif", dir.file("link.tif"));
         return write_to("link.tif");
     },
     {},
     0,
     "Total elapsed time",
     {"link.tif"}},
    {"stale_sidecars_go_links_stay",
     [](const scratch_directory &dir) {
         write_text(dir.file("out.tif.aux.xml"), "<PAMDataset><Metadata><MDI key=\"TITLE\">old"
                                                 "</MDI></Metadata></PAMDataset>\n");
         write_text(dir.file("notes.txt"), "field notes\n");
         fs::create_symlink("notes.txt", dir.file("out.tif.ovr"));
         return write_to("out.tif");
     },
     {},
     0,
     "Total elapsed time",
     {"out.tif", "out.tif.aux.xml"}},
    {"output_is_a_device",
     [](const scratch_directory &dir) {
         if (mknod(dir.file("null.tif").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
             ADD_FAILURE() << "mknod: " << std::strerror(errno);
         return write_to("null.tif");
     },
     {},
     1,
     "Unable to create raster <null.tif>: it exists and is not a regular file",
     {},
     true,
     true},
    {"output_is_a_pipe",
     [](const scratch_directory &dir) {
         mkfifo(dir.file("pipe.tif").c_str(), 0644);
         return write_to("pipe.tif");
     },
     {},
     1,
     "Unable to create raster <pipe.tif>: it exists and is not a regular file",
     {},
     true},
    {"output_is_a_link_to_a_device",
     [](const scratch_directory &dir) {
         fs::create_symlink("/dev/null", dir.file("null.tif"));
         return write_to("null.tif");
     },
     {},
     1,
     "Unable to create raster <null.tif>: it exists and is not a regular file",
     {},
     true},
    {"output_is_a_broken_link",
     [](const scratch_directory &dir) {
         fs::create_symlink("nowhere.tif", dir.file("broken.tif"));
         return write_to("broken.tif");
     },
     {},
     1,
     "Unable to create raster <broken.tif>: it exists and is not a regular file",
     {},
     true},
    {"output_name_of_the_longest_length",
     plain(longest_name),
     {},
     0,
     "Total elapsed time",
     {longest_name}},
    {"output_name_too_long",
     plain(too_long_name),
     {},
     1,
     "its file name has 256 bytes, more than "
     "the 255",
     {},
     true},
    {"png_holds_no_single_precision_cells",
     plain("o.png"),
     {},
     1,
     "(GDAL driver PNG) cannot hold single-precision cells; write a GeoTIFF (.tif) instead",
     {},
     true},
    {"jpeg_holds_no_single_precision_cells",
     plain("o.jpg"),
     {},
     1,
     "(GDAL driver JPEG) cannot hold single-precision cells",
     {},
     true},
    {"gif_holds_no_single_precision_cells",
     plain("o.gif"),
     {},
     1,
     "(GDAL driver GIF) cannot hold single-precision cells",
     {},
     true},
    {"geopackage_keeps_no_nan_null",
     plain("o.gpkg"),
     {},
     1,
     "(GDAL driver GPKG) cannot mark null cells as NaN",
     {},
     true},
    {"vrt_cannot_be_written_row_by_row",
     plain("o.vrt"),
     {},
     1,
     "Unable to create raster <o.vrt> with the GDAL driver VRT",
     {},
     true},
    {"netcdf_takes_no_metadata_after_its_cells",
     plain("o.nc"),
     {},
     1,
     "(GDAL driver netCDF) cannot store metadata once its cells are written",
     {},
     true},
    {"saga_refuses_cells_that_are_not_square",
     [](const scratch_directory &dir) {
         fs::copy_file(UFLEN_EXAMPLES "/mega_divide_d8_power2.tif", dir.file("oblong.tif"));
         return std::vector<std::string>{"input=oblong.tif", "output=o.sdat"};
     },
     {},
     1,
     "SAGA binary grids only support the same cellsize in x-y",
     {}},
    {"creation_options_joined_by_a_comma",
     plain("o.tif"),
     with_options("COMPRESS=LZW,TILED=YES"),
     1,
     "KORVANE_CREATE_OPTIONS: creation options not valid for the GDAL driver GTiff",
     {},
     true},
    {"creation_option_without_a_value",
     plain("o.tif"),
     with_options("TILED"),
     1,
     "KORVANE_CREATE_OPTIONS: <TILED> is not a KEY=VALUE item",
     {},
     true},
    {"tile_width_the_driver_refuses",
     plain("o.tif"),
     with_options("BLOCKXSIZE=7"),
     1,
     "Unable to create raster <o.tif> with the GDAL driver GTiff",
     {},
     true},
    {"compression_that_cannot_take_floats",
     plain("o.tif"),
     with_options("COMPRESS=JPEG"),
     1,
     "Unable to create raster <o.tif> with the GDAL driver GTiff",
     {},
     true},
    {"unknown_output_driver",
     plain("o.tif"),
     {"KORVANE_OUTPUT_FORMAT=NoSuchDriver"},
     1,
     "KORVANE_OUTPUT_FORMAT: GDAL has no driver named <NoSuchDriver>",
     {},
     true},
    {"output_driver_that_holds_no_floats",
     plain("o.tif"),
     {"KORVANE_OUTPUT_FORMAT=PNG"},
     1,
     "(GDAL driver PNG) cannot hold single-precision cells",
     {},
     true},
    {"ascii_grid_through_a_staging_copy",
     plain("o.asc"),
     {},
     0,
     "Total elapsed time",
     {"o.asc", "o.asc.aux.xml", "o.prj"}},
    {"ers_writes_a_header_and_a_data_file",
     plain("o.ers"),
     {},
     0,
     "Total elapsed time",
     {"o.ers", "o", "o.ers.aux.xml"}},
    {"cloud_optimized_geotiff",
     plain("o.tif"),
     {"KORVANE_OUTPUT_FORMAT=COG"},
     0,
     "Total elapsed time",
     {"o.tif"}},
    {"absurd_thread_count",
     [](const scratch_directory &) {
         return std::vector<std::string>{"input=in.tif", "output=t.tif", "nprocs=100000"};
     },
     {},
     0,
     "WARNING: 100000 threads asked for; using ",
     {"t.tif"}},
    {"largest_thread_count",
     [](const scratch_directory &) {
         return std::vector<std::string>{"input=in.tif", "output=t.tif", "nprocs=2147483647"};
     },
     {},
     0,
     "WARNING: 2147483647 threads asked for; using ",
     {"t.tif"}},
    {"input_is_a_pipe",
     [](const scratch_directory &dir) {
         mkfifo(dir.file("pipe.tif").c_str(), 0644);
         return std::vector<std::string>{"input=pipe.tif", "output=o.tif"};
     },
     {},
     1,
     "Unable to open raster <pipe.tif>: pipe.tif is not a regular file",
     {}},
    {"raw_input_cut_short",
     [](const scratch_directory &dir) {
         write_text(dir.file("cut.hdr"), "ENVI\nsamples = 100\nlines = 100\nbands = 1\n"
                                         "header offset = 0\nfile type = ENVI Standard\n"
                                         "data type = 1\ninterleave = bsq\nbyte order = 0\n");
         write_text(dir.file("cut.bin"), std::string(5000, '\x01'));
         return std::vector<std::string>{"input=cut.bin", "output=o.tif"};
     },
     {},
     1,
     "Raster <cut.bin> is cut short: its data file <cut.bin> has 5000 bytes, but its header "
     "places cells up to byte 10000",
     {}},
    {"grid_too_wide_to_index",
     [](const scratch_directory &dir) {
         write_text(dir.file("wide.vrt"),
                    "<VRTDataset rasterXSize=\"2147483647\" rasterYSize=\"1\"><GeoTransform>0, 1, "
                    "0, 1, 0, -1</GeoTransform><VRTRasterBand dataType=\"Byte\" band=\"1\"/>"
                    "</VRTDataset>");
         return std::vector<std::string>{"input=wide.vrt", "output=o.tif"};
     },
     {},
     1,
     "Raster <wide.vrt> has 1 rows and 2147483647 columns; at most 1073741824 of each",
     {}},
};

// Entries of `after` that differ from `before`, ignoring the given names.
void expect_only_outputs_changed(const tree_snapshot &before, const tree_snapshot &after,
                                 const std::set<std::string> &outputs) {
    for (const auto &[name, bytes] : before) {
        if (outputs.count(name))
            continue;
        const auto found = after.find(name);
        ASSERT_NE(found, after.end()) << name << " is gone";
        EXPECT_TRUE(found->second == bytes) << name << " changed";
    }
    for (const auto &[name, bytes] : after)
        EXPECT_TRUE(before.count(name) || outputs.count(name)) << "stray file " << name;
}

class OutputSafety : public testing::TestWithParam<safety_case> {};

TEST_P(OutputSafety, TouchesNothingButItsOutput) {
    const safety_case &row = GetParam();
    if (row.needs_root && geteuid() != 0)
        GTEST_SKIP() << "creating a device needs root";
    scratch_directory dir;
    write_small_input(dir.file("in.tif"));
    write_geotiff(dir.file("out.tif"), 4, 5, GDT_Float32,
                  [](int r, int c) { return r * 10.0 + c; });
    const std::vector<std::string> arguments = row.prepare(dir);
    const tree_snapshot before = snapshot(dir.file(""));

    std::vector<std::string> environment = row.environment;
    environment.emplace_back("GDAL_PAM_ENABLED=YES");
    const run_result run =
        run_binary(arguments, {.environment = environment, .directory = dir.file("")});
    EXPECT_EQ(run.status, row.status) << run.err;
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    if (row.before_any_work) {
        EXPECT_EQ(run.err.find("Reading flow direction raster"), std::string::npos) << run.err;
    }
    expect_only_outputs_changed(before, snapshot(dir.file("")), row.outputs);
    if (row.status == 0) {
        const std::string output = arguments[1].substr(std::string("output=").size());
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file(output)))) << output;
        const float_raster written = read_float_raster(dir.file(output));
        EXPECT_EQ(written.rows, 4);
        EXPECT_EQ(written.cols, 5);
        EXPECT_EQ(written.metadata.at("TITLE"), "Upstream flow length");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputSafety, testing::ValuesIn(safety_cases),
                         [](const testing::TestParamInfo<safety_case> &param) {
                             return std::string(param.param.name);
                         });

TEST(OutputSafetyFormats, CloudOptimizedGeoTiffHasItsLayout) {
    scratch_directory dir;
    write_small_input(dir.file("in.tif"));
    const run_result run =
        run_binary({"input=in.tif", "output=o.tif"},
                   {.environment = {"KORVANE_OUTPUT_FORMAT=COG"}, .directory = dir.file("")});
    ASSERT_EQ(run.status, 0) << run.err;
    GDALAllRegister();
    GDALDataset *dataset = GDALDataset::Open(dir.file("o.tif").c_str(), GDAL_OF_RASTER);
    ASSERT_NE(dataset, nullptr);
    EXPECT_STREQ(dataset->GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE"), "COG");
    EXPECT_STREQ(dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
    GDALClose(GDALDataset::ToHandle(dataset));
}

// A run long enough to be caught at each stage: 4000 x 4000 directions on
// one thread, written with the slowest DEFLATE on one thread.
class CaughtRun : public testing::Test {
  protected:
    void SetUp() override {
        std::mt19937 rng(4000);
        write_geotiff(dir_.file("in.tif"), 4000, 4000, GDT_Byte,
                      [&](int, int) { return power2_codes[rng() % 8]; });
        write_geotiff(dir_.file("out.tif"), 4, 5, GDT_Float32, [](int r, int c) { return r + c; });
    }

    pid_t start(const std::vector<std::string> &arguments) {
        return start_binary(arguments, dir_.file(""),
                            {"KORVANE_CREATE_OPTIONS=COMPRESS=DEFLATE ZLEVEL=9 NUM_THREADS=1"},
                            error_file());
    }

    // The file being written inside the run's private directory, or "".
    std::string work_file(const std::string &output) const {
        for (const std::string &name : dir_.listing())
            if (name.rfind(".uflen-", 0) == 0 && fs::exists(dir_.file(name + "/" + output)))
                return dir_.file(name + "/" + output);
        return {};
    }

    // Waits until the run has reached a stage: a message on standard error,
    // or "writing" once rows reach the file being written. False when the
    // run ended first or a minute passed.
    bool wait_for_stage(pid_t child, const std::string &stage, const std::string &output) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
            if (kill(child, 0) != 0)
                return false;
            if (stage == "writing") {
                const std::string file = work_file(output);
                std::error_code error;
                if (!file.empty() && fs::file_size(file, error) > 4096 && !error)
                    return true;
            } else if (file_bytes(error_file()).find(stage) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Standard error of the run, kept apart from the directory it runs in.
    std::string error_file() const { return logs_.file("stderr.txt"); }

    scratch_directory dir_;
    scratch_directory logs_;
};

struct signal_case {
    int number;
    const char *stage;
};

class CaughtBySignal : public CaughtRun, public testing::WithParamInterface<signal_case> {};

TEST_P(CaughtBySignal, RemovesItsTemporaryFilesAndDiesOfTheSignal) {
    const tree_snapshot before = snapshot(dir_.file(""));
    const pid_t child = start({"input=in.tif", "output=out.tif", "--overwrite", "nprocs=1"});
    ASSERT_GT(child, 0);
    const bool reached = wait_for_stage(child, GetParam().stage, "out.tif");
    kill(child, GetParam().number);
    const int status = wait_for(child);
    ASSERT_TRUE(reached) << "the run ended before the stage " << GetParam().stage << ", status "
                         << status << ": " << file_bytes(error_file());
    EXPECT_EQ(status, 128 + GetParam().number);
    expect_only_outputs_changed(before, snapshot(dir_.file("")), {});
}

INSTANTIATE_TEST_SUITE_P(Stages, CaughtBySignal,
                         testing::Values(signal_case{SIGHUP, "Reading flow direction raster"},
                                         signal_case{SIGINT, "Calculating upstream flow length"},
                                         signal_case{SIGTERM, "writing"},
                                         signal_case{SIGINT, "writing"},
                                         signal_case{SIGPIPE, "writing"}),
                         [](const testing::TestParamInfo<signal_case> &param) {
                             return std::string(sigabbrev_np(param.param.number)) + "_while_" +
                                    std::regex_replace(std::string(param.param.stage).substr(0, 11),
                                                       std::regex(" "), "_");
                         });

// Without --overwrite, a file that appears at the output's name while the
// run computes is not replaced: the run fails at its last step.
TEST_F(CaughtRun, FileAppearingAtTheOutputNameIsNotReplaced) {
    const pid_t child = start({"input=in.tif", "output=new.tif", "nprocs=1"});
    ASSERT_GT(child, 0);
    ASSERT_TRUE(wait_for_stage(child, "writing", "new.tif"));
    write_text(dir_.file("new.tif"), "written meanwhile");
    tree_snapshot before = snapshot(dir_.file(""));
    EXPECT_EQ(wait_for(child), 1);
    EXPECT_NE(file_bytes(error_file())
                  .find("ERROR: Raster <new.tif> already exists; use "
                        "--overwrite to replace it"),
              std::string::npos)
        << file_bytes(error_file());
    EXPECT_EQ(file_bytes(dir_.file("new.tif")), "written meanwhile");
    // The private directory of the run, in the snapshot taken while it ran, is gone.
    std::erase_if(before, [](const auto &entry) { return entry.first.rfind(".uflen-", 0) == 0; });
    expect_only_outputs_changed(before, snapshot(dir_.file("")), {});
}

// An earlier output on a small file system that the new one does not fit:
// the run fails, and the earlier output and the file system are as they were.
TEST(FullDisk, LeavesTheEarlierOutputAndNoTemporary) {
    scratch_directory dir;
    fs::create_directory(dir.file("small"));
    if (geteuid() != 0 || mount("tmpfs", dir.file("small").c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root): " << std::strerror(errno);
    std::mt19937 rng(700);
    write_geotiff(dir.file("in.tif"), 700, 700, GDT_Byte,
                  [&](int, int) { return power2_codes[rng() % 8]; });
    write_geotiff(dir.file("small/out.tif"), 4, 5, GDT_Float32, [](int r, int c) { return r + c; });
    const tree_snapshot before = snapshot(dir.file("small"));
    const run_result run = run_binary(
        {"input=in.tif", "output=small/out.tif", "--overwrite"},
        {.environment = {"KORVANE_CREATE_OPTIONS=COMPRESS=NONE"}, .directory = dir.file("")});
    const tree_snapshot after = snapshot(dir.file("small"));
    umount(dir.file("small").c_str());
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
    expect_only_outputs_changed(before, after, {});
}

// Past a file-size limit a write fails like on a full disk, with the same
// clean-up, instead of the run being killed without it.
TEST(FileSizeLimit, FailsCleanly) {
    scratch_directory dir;
    std::mt19937 rng(700);
    write_geotiff(dir.file("in.tif"), 700, 700, GDT_Byte,
                  [&](int, int) { return power2_codes[rng() % 8]; });
    write_geotiff(dir.file("out.tif"), 4, 5, GDT_Float32, [](int r, int c) { return r + c; });
    const tree_snapshot before = snapshot(dir.file(""));
    const run_result run = run_command(
        {"/bin/sh", "-c",
         std::string("ulimit -f 256 && exec ") + UFLEN_BINARY +
             " input=in.tif output=out.tif --overwrite"},
        {.environment = {"KORVANE_CREATE_OPTIONS=COMPRESS=NONE"}, .directory = dir.file("")});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("ERROR: "), std::string::npos) << run.err;
    expect_only_outputs_changed(before, snapshot(dir.file("")), {});
}

// In a shared directory with the sticky bit, another user's raster cannot be
// replaced: refused before any work, not after it.
TEST(StickyDirectory, AnotherUsersRasterIsRefusedBeforeAnyWork) {
    const char *setpriv = "/usr/bin/setpriv";
    if (geteuid() != 0 || !fs::exists(setpriv))
        GTEST_SKIP() << "running as another user needs root and setpriv";
    scratch_directory dir;
    fs::permissions(dir.file(""),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(dir.file("shared"));
    fs::permissions(dir.file("shared"), fs::perms::all | fs::perms::sticky_bit);
    write_small_input(dir.file("shared/in.tif"));
    write_geotiff(dir.file("shared/out.tif"), 4, 5, GDT_Float32,
                  [](int r, int c) { return r + c; });
    fs::permissions(dir.file("shared/out.tif"), fs::perms::all & ~fs::perms::owner_exec &
                                                    ~fs::perms::group_exec &
                                                    ~fs::perms::others_exec);
    const tree_snapshot before = snapshot(dir.file("shared"));
    const run_result run =
        run_command({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", UFLEN_BINARY,
                     "input=in.tif", "output=out.tif", "--overwrite"},
                    {.environment = {}, .directory = dir.file("shared")});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("ERROR: Unable to replace raster <out.tif>: it belongs to another user"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Reading flow direction raster"), std::string::npos) << run.err;
    expect_only_outputs_changed(before, snapshot(dir.file("shared")), {});
}

// Seen from the system calls: the run writes only inside a directory that it
// creates exclusively with mode 0700 beside the output, renames the finished
// file onto the final name, and never opens the final name for writing.
TEST(OutputSystemCalls, WritesOnlyInsideItsPrivateDirectoryAndRenames) {
    const char *strace = "/usr/bin/strace";
    if (!fs::exists(strace))
        GTEST_SKIP() << "strace is not installed (make deps installs it)";
    scratch_directory dir;
    write_small_input(dir.file("in.tif"));
    write_geotiff(dir.file("out.tif"), 4, 5, GDT_Float32, [](int r, int c) { return r + c; });
    const run_result run = run_command(
        {strace, "-f", "-qq", "-e", "trace=open,openat,creat,mkdir,rename,renameat,renameat2", "-o",
         dir.file("calls.txt"), UFLEN_BINARY, "input=in.tif", "output=out.tif", "--overwrite"},
        // LeakSanitizer, in sanitizer builds, cannot work under ptrace.
        {.environment = {"ASAN_OPTIONS=detect_leaks=0"}, .directory = dir.file("")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::ifstream calls(dir.file("calls.txt"));
    std::set<std::string> private_directories;
    bool renamed = false;
    const std::regex made(R"re(mkdir\("\./(\.uflen-[^/"]+)", 0700\)\s+= 0)re");
    const std::regex inside(R"re("\./(\.uflen-[^/"]+)/out\.tif")re");
    for (std::string line; std::getline(calls, line);) {
        std::smatch match;
        if (std::regex_search(line, match, made))
            private_directories.insert(match[1]);
        const bool opens =
            line.find("open") != std::string::npos || line.find("creat(") != std::string::npos;
        const bool writes = line.find("O_WRONLY") != std::string::npos ||
                            line.find("O_RDWR") != std::string::npos ||
                            line.find("O_CREAT") != std::string::npos;
        if (opens && writes && std::regex_search(line, match, inside)) {
            EXPECT_TRUE(private_directories.count(match[1]))
                << "written in a directory the run did not create itself: " << line;
        }
        if (opens && writes) {
            EXPECT_FALSE(std::regex_search(line, std::regex(R"("(\./)?out\.tif")")))
                << "the final name is opened for writing: " << line;
        }
        if (line.find("rename") != std::string::npos &&
            std::regex_search(line, std::regex(R"(\.uflen-[^/"]+/out\.tif", "\./out\.tif")")))
            renamed = true;
    }
    EXPECT_FALSE(private_directories.empty()) << "no private directory was made";
    EXPECT_TRUE(renamed) << "no rename onto the final name was seen";
}

} // namespace
