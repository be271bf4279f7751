// Output safety through the binary, beyond the table of runs in
// test_refusals.cpp: runs caught by a signal at each stage, a full disk, a
// file-size limit, a file appearing at the output's name, another user's
// raster in a sticky directory, a run killed outright, and the system calls
// that write the output. Each checks that no file but the output changed,
// appeared or disappeared.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "fault_files.h"
#include "grid_files.h"
#include "run_binary.h"

namespace {

namespace fs = std::filesystem;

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
        write_random_directions(dir_.file("in.tif"), 4000);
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

void PrintTo(const signal_case &c, std::ostream *out) {
    *out << sigabbrev_np(c.number) << " while " << c.stage;
}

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

// The same for a sidecar that GDAL would read as part of the new raster:
// planted while the run computes, it stops the commit.
TEST_F(CaughtRun, SidecarAppearingBesideTheOutputStopsTheCommit) {
    const pid_t child = start({"input=in.tif", "output=new.tif", "nprocs=1"});
    ASSERT_GT(child, 0);
    ASSERT_TRUE(wait_for_stage(child, "writing", "new.tif"));
    write_text(dir_.file("new.tif.aux.xml"), "<PAMDataset><Metadata><MDI key=\"TITLE\">planted"
                                             "</MDI></Metadata></PAMDataset>\n");
    tree_snapshot before = snapshot(dir_.file(""));
    EXPECT_EQ(wait_for(child), 1);
    EXPECT_NE(file_bytes(error_file()).find("ERROR: Raster <./new.tif.aux.xml> already exists"),
              std::string::npos)
        << file_bytes(error_file());
    std::erase_if(before, [](const auto &entry) { return entry.first.rfind(".uflen-", 0) == 0; });
    expect_only_outputs_changed(before, snapshot(dir_.file("")), {});
}

// A umask that takes the owner's rights away still lets the run write in its
// private directory; the output gets the umask's mode.
TEST(Umask, OwnerRightsTakenAwayStillWrites) {
    scratch_directory dir;
    write_small_input(dir.file("in.tif"));
    const run_result run = run_command(
        {"/bin/sh", "-c",
         std::string("umask 222 && exec ") + UFLEN_BINARY + " input=in.tif output=u.tif"},
        {.environment = {}, .directory = dir.file("")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fs::status(dir.file("u.tif")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"in.tif", "u.tif"}));
}

// An earlier output on a small file system that the new one does not fit:
// the run fails, and the earlier output and the file system are as they were.
TEST(FullDisk, LeavesTheEarlierOutputAndNoTemporary) {
    scratch_directory dir;
    fs::create_directory(dir.file("small"));
    if (geteuid() != 0 || mount("tmpfs", dir.file("small").c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root): " << std::strerror(errno);
    write_random_directions(dir.file("in.tif"), 700);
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
    write_random_directions(dir.file("in.tif"), 700);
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
    const run_result reachable = run_command(
        {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", UFLEN_BINARY, "--version"});
    if (reachable.status != 0)
        GTEST_SKIP() << "user 65534 cannot run the binary where it was built: " << reachable.err;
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

// A run killed with SIGKILL while it writes its output can run no clean-up:
// the earlier raster of that name must still be byte for byte what it was,
// and what the run leaves is its private directory beside the output.
TEST(KilledRun, LeavesTheEarlierOutputUntouched) {
    scratch_directory dir;
    // 4000 x 4000 directions: long enough to write that it can be caught
    // at it, the more so with the slowest DEFLATE on one thread.
    write_random_directions(dir.file("in.tif"), 4000);
    write_small_input(dir.file("small.tif"));
    const run_result earlier = run_binary({"input=small.tif", "output=out.tif"},
                                          {.environment = {}, .directory = dir.file("")});
    ASSERT_EQ(earlier.status, 0) << earlier.err;
    const std::string earlier_bytes = file_bytes(dir.file("out.tif"));

    const pid_t child =
        start_binary({"input=in.tif", "output=out.tif", "--overwrite"}, dir.file(""),
                     {"KORVANE_CREATE_OPTIONS=TILED=YES COMPRESS=DEFLATE ZLEVEL=9 "
                      "NUM_THREADS=1"});
    ASSERT_GT(child, 0);
    // The run writes inside a private directory beside the output.
    // The trials of the output write a few kilobytes under the same name in
    // directories of their own: the run's file is the one that grows past them.
    const auto temporary_file = [&] {
        for (const std::string &name : dir.listing()) {
            std::error_code error;
            const std::string file = dir.file(name + "/out.tif");
            if (name.rfind(".uflen-", 0) == 0 && fs::file_size(file, error) > (64u << 10) && !error)
                return file;
        }
        return std::string();
    };
    std::string temporary;

    // Wait for the temporary file, then for rows to reach it. The limits
    // only keep a broken run from hanging the test.
    const auto waited_too_long = [start = std::chrono::steady_clock::now()](int seconds) {
        return std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds);
    };
    int wait_status = 0;
    bool ended_early = false;
    while ((temporary = temporary_file()).empty() && !waited_too_long(300)) {
        if (waitpid(child, &wait_status, WNOHANG) == child) {
            ended_early = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!ended_early) {
        // Killed at once: on a loaded machine the file may be complete and
        // renamed by the time a second look sees it grow.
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
