// Output safety through the binary, beyond the table of runs in
// test_refusals.cpp: runs caught by a signal at each stage, a full disk, a
// file-size limit, a file appearing at the output's name, another user's
// raster in a sticky directory, another user exchanging the private
// directory, the output directory renamed, GDAL's temporaries, a setgid
// directory, a run killed outright, and the system calls that write the
// output. Each checks that no file but the output changed,
// appeared or disappeared.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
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

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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

// Runs the binary with KORVANE_PAUSE_AT=stage: each time it stops itself at
// that stage, `at_stop` acts and the run goes on. Returns its status as
// wait_for gives it, or -1 when it did not end within two minutes (it is
// then killed: a run must never block).
int run_with_pauses(const std::vector<std::string> &arguments, const std::string &directory,
                    std::vector<std::string> environment, const std::string &stage,
                    const std::string &error_file, const std::function<void(pid_t)> &at_stop) {
    environment.push_back("KORVANE_PAUSE_AT=" + stage);
    const pid_t child = start_binary(arguments, directory, environment, error_file);
    if (child <= 0)
        return -1;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
        int status = 0;
        const pid_t got = waitpid(child, &status, WUNTRACED | WNOHANG);
        if (got == child && WIFSTOPPED(status)) {
            at_stop(child);
            kill(child, SIGCONT);
        } else if (got == child) {
            return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

// An id that no account uses, for a second user or group without one.
unsigned unused_id() {
    unsigned id = 54321;
    while (getpwuid(id) != nullptr || getgrgid(id) != nullptr)
        ++id;
    return id;
}

// The private directories of runs in a directory (real directories only).
std::vector<std::string> private_directories(const std::string &directory) {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().rfind(".uflen-", 0) == 0 &&
            fs::is_directory(entry.symlink_status()))
            found.push_back(entry.path().filename().string());
    return found;
}

// What another member of the shared directory's group can do there without
// the sticky bit, in a child process with that user's ids: exchange each
// private directory of a run with a link to a directory of the victim's
// (renameat2 with RENAME_EXCHANGE). Returns how many it exchanged, or -1.
int exchange_private_directories(const std::string &shared, const std::string &target,
                                 unsigned attacker, int round) {
    const std::vector<std::string> names = private_directories(shared);
    const pid_t child = fork();
    if (child == 0) {
        const gid_t group = attacker;
        if (setgroups(1, &group) != 0 || setresgid(group, group, group) != 0 ||
            setresuid(attacker, attacker, attacker) != 0)
            _exit(255);
        int exchanged = 0;
        for (const std::string &name : names) {
            const std::string swap =
                shared + "/swap-" + std::to_string(round) + "-" + std::to_string(exchanged);
            if (symlink(target.c_str(), swap.c_str()) != 0 ||
                renameat2(AT_FDCWD, (shared + "/" + name).c_str(), AT_FDCWD, swap.c_str(),
                          RENAME_EXCHANGE) != 0)
                _exit(254);
            ++exchanged;
        }
        _exit(exchanged);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) >= 254)
        return -1;
    return WEXITSTATUS(status);
}

struct exchange_case {
    const char *stage;
    int status; // 0: a correct output, 1: refused
};

void PrintTo(const exchange_case &c, std::ostream *out) { *out << "exchanged at " << c.stage; }

class ExchangedPrivateDirectory : public testing::TestWithParam<exchange_case> {};

// In a group-writable shared directory without the sticky bit (2775),
// another member of the group exchanges the run's private directory with a
// link to a directory of the victim's, holding a pipe and a file of the
// output's name, at each stage of the run. The run writes only into the
// directory it made, moves nothing out of the swapped-in one, never blocks,
// and either refuses (status 1) or stores a correct output; no temporary
// is left.
TEST_P(ExchangedPrivateDirectory, ChangesNothingOutsideTheDirectoryMade) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a second user (the attacker) needs root to switch to";
    const unsigned attacker = unused_id();
    scratch_directory dir;
    fs::permissions(dir.file(""),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string shared = dir.file("shared");
    const std::string secret = dir.file("secret");
    fs::create_directory(shared);
    ASSERT_EQ(chown(shared.c_str(), 0, attacker), 0);
    ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
    fs::create_directory(secret);
    fs::permissions(secret, fs::perms::owner_all);
    write_text(secret + "/notes.txt", "private notes\n");
    write_text(secret + "/id_key", "key\n");
    write_text(secret + "/out.tif", "the victim's own out.tif\n");
    ASSERT_EQ(mkfifo((secret + "/pipe").c_str(), 0600), 0);
    write_small_input(shared + "/in.tif");
    const tree_snapshot shared_before = snapshot(shared);
    const tree_snapshot secret_before = snapshot(secret);

    int round = 0;
    bool exchanged_all = true;
    const int status =
        run_with_pauses({"input=in.tif", "output=out.tif"}, shared, {}, GetParam().stage,
                        dir.file("stderr.txt"), [&](pid_t) {
                            exchanged_all =
                                exchanged_all &&
                                exchange_private_directories(shared, secret, attacker, round++) > 0;
                        });
    const std::string err = file_bytes(dir.file("stderr.txt"));
    EXPECT_GT(round, 0) << "the run never reached the stage: " << err;
    EXPECT_TRUE(exchanged_all) << "the attacker could not exchange a private directory";
    EXPECT_EQ(status, GetParam().status) << err;
    if (GetParam().status == 1)
        EXPECT_NE(err.find("ERROR: Raster <out.tif> was not stored: directory <.>, or the "
                           "temporary directory <.uflen-"),
                  std::string::npos)
            << err;
    else
        EXPECT_EQ(read_float_raster(shared + "/out.tif").rows, 4);
    EXPECT_EQ(snapshot(secret), secret_before) << "the victim's directory changed";
    // The attacker's links stay where the private directories were; the
    // private directories themselves, renamed to the links' names, are gone.
    tree_snapshot shared_after = snapshot(shared);
    std::erase_if(shared_after, [&](const auto &entry) {
        return entry.first.rfind(".uflen-", 0) == 0 && entry.second == "<link to " + secret + ">";
    });
    expect_only_outputs_changed(shared_before, shared_after, {"out.tif"});
}

INSTANTIATE_TEST_SUITE_P(Stages, ExchangedPrivateDirectory,
                         testing::Values(exchange_case{"made", 1}, exchange_case{"trial", 0},
                                         exchange_case{"write", 1}, exchange_case{"commit", 1}),
                         [](const testing::TestParamInfo<exchange_case> &param) {
                             return std::string(param.param.stage);
                         });

class RenamedOutputDirectory : public testing::TestWithParam<const char *> {};

// The output directory renamed while the run writes, another made under its
// name (mv d d.old; mkdir d): the run refuses, and neither directory keeps a
// temporary file.
TEST_P(RenamedOutputDirectory, RefusesAndLeavesNoTemporary) {
    scratch_directory dir;
    fs::create_directory(dir.file("d"));
    write_small_input(dir.file("d/in.tif"));
    const int status = run_with_pauses({"input=d/in.tif", "output=d/out.tif"}, dir.file(""), {},
                                       GetParam(), dir.file("stderr.txt"), [&](pid_t) {
                                           if (fs::exists(dir.file("d.old")))
                                               return;
                                           fs::rename(dir.file("d"), dir.file("d.old"));
                                           fs::create_directory(dir.file("d"));
                                       });
    const std::string err = file_bytes(dir.file("stderr.txt"));
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find("ERROR: Raster <d/out.tif> was not stored: directory <d>"),
              std::string::npos)
        << err;
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"d", "d.old", "stderr.txt"}));
    EXPECT_TRUE(fs::is_empty(dir.file("d")));
    EXPECT_EQ(snapshot(dir.file("d.old")).size(), 1u) << "more than the input in d.old";
}

INSTANTIATE_TEST_SUITE_P(Stages, RenamedOutputDirectory, testing::Values("write", "commit"),
                         [](const testing::TestParamInfo<const char *> &param) {
                             return std::string(param.param);
                         });

// GDAL's own temporary files (the overviews of a Cloud-Optimized GeoTIFF)
// go into the private directory even where CPL_TMPDIR names another: SIGINT
// halfway through the copy leaves nothing anywhere.
TEST(GdalTemporaries, GoIntoThePrivateDirectoryAndLeaveWithIt) {
    scratch_directory dir;
    scratch_directory temporaries;
    write_random_directions(dir.file("in.tif"), 1100);
    const tree_snapshot before = snapshot(dir.file(""));
    std::vector<std::string> inside;
    const int status =
        run_with_pauses({"input=in.tif", "output=out.tif"}, dir.file(""),
                        {"KORVANE_OUTPUT_FORMAT=COG", "CPL_TMPDIR=" + temporaries.file("")}, "copy",
                        temporaries.file("stderr.txt"), [&](pid_t child) {
                            for (const std::string &name : private_directories(dir.file("")))
                                for (const auto &entry : fs::directory_iterator(dir.file(name)))
                                    inside.push_back(entry.path().filename().string());
                            kill(child, SIGINT);
                        });
    EXPECT_EQ(status, 128 + SIGINT) << file_bytes(temporaries.file("stderr.txt"));
    EXPECT_TRUE(std::any_of(inside.begin(), inside.end(), [](const std::string &name) {
        return name.find(".ovr.tmp") != std::string::npos;
    })) << "no temporary overview in the private directory";
    EXPECT_EQ(temporaries.listing(), (std::vector<std::string>{"stderr.txt"}));
    expect_only_outputs_changed(before, snapshot(dir.file("")), {});
}

struct setgid_case {
    const char *victim;
    unsigned uid; // of the user who runs it
};

void PrintTo(const setgid_case &c, std::ostream *out) { *out << c.victim; }

class SetgidDirectory : public testing::TestWithParam<setgid_case> {};

// In a setgid directory of another group (drwxrwsr-x), the output gets the
// group and mode that a file created directly in it gets, whether the run's
// user is root or a user outside the group.
TEST_P(SetgidDirectory, OutputGetsTheGroupAndModeOfANewFileThere) {
    const char *setpriv = "/usr/bin/setpriv";
    if (geteuid() != 0 || !fs::exists(setpriv))
        GTEST_SKIP() << "a directory of another group and another user need root and setpriv";
    const std::string uid = std::to_string(GetParam().uid);
    const std::vector<std::string> as_user = {setpriv, "--reuid=" + uid, "--regid=" + uid,
                                              "--clear-groups"};
    std::vector<std::string> reach = as_user;
    reach.insert(reach.end(), {UFLEN_BINARY, "--version"});
    if (const run_result reachable = run_command(reach); reachable.status != 0)
        GTEST_SKIP() << "user " << uid
                     << " cannot run the binary where it was built: " << reachable.err;
    const unsigned group = unused_id();
    scratch_directory dir;
    fs::permissions(dir.file(""),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string project = dir.file("project");
    fs::create_directory(project);
    ASSERT_EQ(chown(project.c_str(), GetParam().uid, group), 0);
    ASSERT_EQ(chmod(project.c_str(), 02775), 0);
    write_small_input(project + "/in.tif");
    const int direct = open((project + "/direct").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(direct, 0);
    close(direct);
    struct stat expected {};
    ASSERT_EQ(stat((project + "/direct").c_str(), &expected), 0);
    std::vector<std::string> command = as_user;
    command.insert(command.end(), {UFLEN_BINARY, "input=in.tif", "output=out.tif"});
    const run_result run = run_command(command, {.environment = {}, .directory = project});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat output {};
    ASSERT_EQ(stat((project + "/out.tif").c_str(), &output), 0);
    EXPECT_EQ(output.st_gid, group);
    EXPECT_EQ(output.st_gid, expected.st_gid);
    EXPECT_EQ(output.st_mode, expected.st_mode);
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"project"}));
    EXPECT_EQ(private_directories(project), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Victims, SetgidDirectory,
                         testing::Values(setgid_case{"root", 0},
                                         setgid_case{"outside_the_group", 65534}),
                         [](const testing::TestParamInfo<setgid_case> &param) {
                             return std::string(param.param.victim);
                         });

// A directory that its user can write but not list hides nothing: a stale
// sidecar of the earlier raster is found by its name and removed, so that
// the new raster says what was written (no null value 0, offset or scale of
// the old one). Root lists any directory; as root the run is made by user
// 65534.
TEST(WriteOnlyDirectory, StaleSidecarIsFoundByItsName) {
    std::vector<std::string> command;
    const char *setpriv = "/usr/bin/setpriv";
    if (geteuid() == 0) {
        if (!fs::exists(setpriv))
            GTEST_SKIP() << "as root, running as another user needs setpriv";
        command = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
        const run_result reachable = run_command({setpriv, "--reuid=65534", "--regid=65534",
                                                  "--clear-groups", UFLEN_BINARY, "--version"});
        if (reachable.status != 0)
            GTEST_SKIP() << "user 65534 cannot run the binary where it was built: "
                         << reachable.err;
    }
    scratch_directory dir;
    fs::permissions(dir.file(""),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string unlisted = dir.file("unlisted");
    fs::create_directory(unlisted);
    write_small_input(unlisted + "/in.tif");
    write_geotiff(unlisted + "/out.tif", 4, 5, GDT_Float32, [](int r, int c) { return r + c; });
    write_text(unlisted + "/out.tif.aux.xml",
               "<PAMDataset><PAMRasterBand band=\"1\"><NoDataValue>0</NoDataValue>"
               "<Offset>1000</Offset><Scale>2</Scale></PAMRasterBand></PAMDataset>\n");
    for (const char *file : {"", "/in.tif", "/out.tif", "/out.tif.aux.xml"}) {
        if (geteuid() == 0) {
            ASSERT_EQ(chown((unlisted + file).c_str(), 65534, 65534), 0) << std::strerror(errno);
        }
    }
    fs::permissions(unlisted, fs::perms::owner_write | fs::perms::owner_exec);
    command.insert(command.end(), {UFLEN_BINARY, "input=in.tif", "output=out.tif", "--overwrite"});
    const run_result run =
        run_command(command, {.environment = {"GDAL_PAM_ENABLED=YES"}, .directory = unlisted});
    fs::permissions(unlisted, fs::perms::owner_all);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(fs::exists(unlisted + "/out.tif.aux.xml"));
    const float_raster written = read_float_raster(unlisted + "/out.tif");
    EXPECT_TRUE(written.has_nodata);
    EXPECT_TRUE(std::isnan(written.nodata));
    GDALAllRegister();
    GDALDataset *back = GDALDataset::Open((unlisted + "/out.tif").c_str(), GDAL_OF_RASTER);
    ASSERT_NE(back, nullptr);
    int has_offset = FALSE;
    int has_scale = FALSE;
    const double offset = back->GetRasterBand(1)->GetOffset(&has_offset);
    const double scale = back->GetRasterBand(1)->GetScale(&has_scale);
    EXPECT_TRUE(!has_offset || offset == 0.0) << offset;
    EXPECT_TRUE(!has_scale || scale == 1.0) << scale;
    GDALClose(GDALDataset::ToHandle(back));
}

// Seen from the system calls: the run makes its private directory beside
// the output exclusively with mkdirat (mode 0700) and opens it at once
// without following a link; from then on nothing names a path inside it but
// through /proc/self/fd or a call relative to a descriptor; it writes only
// there, never opens the final name for writing, renames the finished file
// onto the final name from descriptor to descriptor, and removes the
// directory with unlinkat(..., AT_REMOVEDIR).
TEST(OutputSystemCalls, WritesOnlyInsideItsPrivateDirectoryThroughItsDescriptor) {
    const char *strace = "/usr/bin/strace";
    if (!fs::exists(strace))
        GTEST_SKIP() << "strace is not installed (make deps installs it)";
    scratch_directory dir;
    write_small_input(dir.file("in.tif"));
    write_geotiff(dir.file("out.tif"), 4, 5, GDT_Float32, [](int r, int c) { return r + c; });
    const run_result run =
        run_command({strace, "-f", "-qq", "-e", "trace=%file,%desc", "-o", dir.file("calls.txt"),
                     UFLEN_BINARY, "input=in.tif", "output=out.tif", "--overwrite"},
                    // LeakSanitizer, in sanitizer builds, cannot work under ptrace.
                    {.environment = {"ASAN_OPTIONS=detect_leaks=0"}, .directory = dir.file("")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::ifstream calls(dir.file("calls.txt"));
    std::set<std::string> made, opened, removed;
    std::set<std::string> descriptors; // of the private directories
    bool renamed = false;
    const std::regex make_call(R"re(mkdirat\(\d+, "(\.uflen-[^/"]+)", 0700\)\s+= 0)re");
    const std::regex open_call(
        R"re(openat\(\d+, "(\.uflen-[^/"]+)", [^)]*O_DIRECTORY[^)]*\)\s+= (\d+))re");
    const std::regex remove_call(R"re(unlinkat\(\d+, "(\.uflen-[^/"]+)", AT_REMOVEDIR\)\s+= 0)re");
    const std::regex named(R"re("(\.uflen-[^"]*)")re");
    const std::regex by_descriptor(R"re(^(\d+\s+)?[a-z0-9_]+at2?\(\d+, "\.uflen-[^/"]+",)re");
    const std::regex through_proc(R"re("/proc/self/fd/(\d+)/([^"]+)")re");
    const std::regex final_rename(R"re(renameat2?\(\d+, "out\.tif", \d+, "out\.tif"[,)])re");
    for (std::string line; std::getline(calls, line);) {
        std::smatch match;
        if (std::regex_search(line, match, make_call)) {
            made.insert(match[1]);
            EXPECT_TRUE(line.find("O_") == std::string::npos) << line;
        }
        if (std::regex_search(line, match, open_call)) {
            EXPECT_TRUE(made.count(match[1])) << "opened before it was made: " << line;
            EXPECT_NE(line.find("O_NOFOLLOW"), std::string::npos) << line;
            opened.insert(match[1]);
            descriptors.insert(match[2]);
        }
        if (std::regex_search(line, match, remove_call))
            removed.insert(match[1]);
        if (std::regex_search(line, match, named)) {
            EXPECT_TRUE(std::regex_search(line, by_descriptor))
                << "the private directory named by a path: " << line;
        }
        const bool opens =
            line.find("open") != std::string::npos || line.find("creat(") != std::string::npos;
        const bool writes = line.find("O_WRONLY") != std::string::npos ||
                            line.find("O_RDWR") != std::string::npos ||
                            line.find("O_CREAT") != std::string::npos;
        if (opens && writes && line.find("out.tif") != std::string::npos) {
            EXPECT_TRUE(std::regex_search(line, match, through_proc) && descriptors.count(match[1]))
                << "written elsewhere than through a private directory's descriptor: " << line;
        }
        if (std::regex_search(line, final_rename))
            renamed = true;
    }
    EXPECT_FALSE(made.empty()) << "no private directory was made";
    EXPECT_EQ(opened, made);
    EXPECT_EQ(removed, made) << "a private directory not removed with unlinkat(AT_REMOVEDIR)";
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
            std::string file = dir.file(name + "/out.tif");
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

namespace {

// A run on tiles (memory= below what the grid needs) stopped by SIGTERM
// once its scratch file exists, or at its commit: the scratch file has no
// name in the private directory, and nothing of the run is left.
TEST(SignalOnTiles, LeavesNothingAndTheScratchFileHasNoName) {
    scratch_directory dir;
    write_random_directions(dir.file("in.tif"), 2000);
    for (const char *stage : {"scratch", "commit"}) {
        SCOPED_TRACE(stage);
        std::vector<std::string> seen;
        const int status =
            run_with_pauses({"input=in.tif", "output=out.tif", "memory=8"}, dir.file(""), {}, stage,
                            dir.file("err.txt"), [&](pid_t run) {
                                for (const std::string &name : private_directories(dir.file("")))
                                    for (const auto &entry : fs::directory_iterator(dir.file(name)))
                                        seen.push_back(entry.path().filename().string());
                                kill(run, SIGTERM);
                            });
        EXPECT_EQ(status, 128 + SIGTERM) << file_bytes(dir.file("err.txt"));
        EXPECT_NE(file_bytes(dir.file("err.txt")).find("Computing on "), std::string::npos);
        EXPECT_EQ(seen, std::vector<std::string>{"out.tif"});
        EXPECT_TRUE(private_directories(dir.file("")).empty());
        EXPECT_EQ(dir.listing(), (std::vector<std::string>{"err.txt", "in.tif"}));
    }
}

// The input of a run on tiles changed between pass 1 and pass 3 (stopped at
// the check before each later read): rewritten in place, replaced by a
// rename, or only touched. The run is refused and leaves no output; an
// input left alone gives the cells of a run without stops.
TEST(InputChangedOnTiles, BetweenItsReadsIsRefusedWithoutOutput) {
    const struct {
        const char *name;
        std::function<void(const scratch_directory &)> change; // null: none
    } cases[] = {
        {"rewritten in place",
         [](const scratch_directory &dir) {
             fs::copy_file(dir.file("other.tif"), dir.file("in.tif"),
                           fs::copy_options::overwrite_existing);
         }},
        {"replaced",
         [](const scratch_directory &dir) {
             fs::copy_file(dir.file("other.tif"), dir.file("new.tif"));
             fs::rename(dir.file("new.tif"), dir.file("in.tif"));
         }},
        {"touched",
         [](const scratch_directory &dir) {
             const timespec later[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
             utimensat(AT_FDCWD, dir.file("in.tif").c_str(), later, 0);
         }},
        {"left alone", nullptr},
    };
    for (const auto &change : cases) {
        SCOPED_TRACE(change.name);
        scratch_directory dir;
        write_random_directions(dir.file("in.tif"), 1500);
        write_geotiff(dir.file("other.tif"), 1500, 1500, GDT_Byte,
                      [](int r, int c) { return (r + c) % 2 == 0 ? 1 : 4; });
        ASSERT_EQ(
            run_binary({"input=" + dir.file("in.tif"), "output=" + dir.file("whole.tif")}).status,
            0);
        int stops = 0;
        const int status =
            run_with_pauses({"input=in.tif", "output=out.tif", "memory=8"}, dir.file(""), {},
                            "reread", dir.file("err.txt"), [&](pid_t) {
                                if (stops++ == 0 && change.change)
                                    change.change(dir);
                            });
        const std::string err = file_bytes(dir.file("err.txt"));
        EXPECT_EQ(stops, change.change ? 1 : 2) << err;
        EXPECT_NE(err.find("Computing on "), std::string::npos) << err;
        if (change.change) {
            EXPECT_EQ(status, 1) << err;
            EXPECT_NE(err.find("ERROR: Raster <in.tif> changed while it was read: <in.tif> was "
                               "rewritten, replaced or removed since it was opened"),
                      std::string::npos)
                << err;
            EXPECT_EQ(dir.listing(),
                      (std::vector<std::string>{"err.txt", "in.tif", "other.tif", "whole.tif"}));
        } else {
            EXPECT_EQ(status, 0) << err;
            const std::vector<float_raster> rasters = {read_float_raster(dir.file("whole.tif")),
                                                       read_float_raster(dir.file("out.tif"))};
            expect_identical_cells(rasters);
        }
    }
}

// SIGTERM at the commit, again and again: its handler removes the private
// directory while the run may be syncing its files, and the run ends with
// the signal's status (128 + 15), never with an error of its own, leaving
// nothing behind.
TEST(SignalAtTheCommit, EndsWithTheSignalsStatusAndLeavesNothing) {
    scratch_directory dir;
    write_small_input(dir.file("in.tif"));
    for (int attempt = 0; attempt < 12; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const int status =
            run_with_pauses({"input=in.tif", "output=out.tif"}, dir.file(""), {}, "commit",
                            dir.file("err.txt"), [](pid_t run) { kill(run, SIGTERM); });
        EXPECT_EQ(status, 128 + SIGTERM) << file_bytes(dir.file("err.txt"));
        EXPECT_TRUE(private_directories(dir.file("")).empty());
        EXPECT_FALSE(fs::exists(dir.file("out.tif")));
    }
}

} // namespace

namespace {

// The output's directory replaced by a link to another directory after the
// check before any work (at the first trial): the raster is never written
// through the link, so the other directory's file of the output's name stays
// as it was, also with --overwrite, and the run ends with status 1.
TEST(ReplacedOutputDirectory, AfterTheCheckIsNeverWrittenThrough) {
    scratch_directory dir;
    fs::create_directory(dir.file("share"));
    fs::create_directory(dir.file("victim"));
    write_small_input(dir.file("share/in.tif"));
    write_text(dir.file("victim/out.tif"), "precious\n");
    bool swapped = false;
    const int status =
        run_with_pauses({"input=share/in.tif", "output=share/out.tif", "--overwrite"}, dir.file(""),
                        {}, "trial", dir.file("err.txt"), [&](pid_t) {
                            if (swapped)
                                return;
                            fs::rename(dir.file("share"), dir.file("share.old"));
                            fs::create_directory_symlink(dir.file("victim"), dir.file("share"));
                            swapped = true;
                        });
    EXPECT_TRUE(swapped);
    EXPECT_EQ(status, 1) << file_bytes(dir.file("err.txt"));
    EXPECT_EQ(file_bytes(dir.file("victim/out.tif")), "precious\n");
    EXPECT_EQ(snapshot(dir.file("victim")).size(), 1u);
    EXPECT_TRUE(private_directories(dir.file("share.old")).empty());
    EXPECT_FALSE(fs::exists(dir.file("share.old/out.tif")));
}

} // namespace

namespace {

// A format whose driver copies a tiled file wrongly (GDAL's FIT, on a grid
// of more than one block) is refused before any work, or its cells are
// those computed.
TEST(CopiedFormat, KeepsTheComputedCellsOrIsRefused) {
    scratch_directory dir;
    const run_result tiff =
        run_binary({"input=" + std::string(UFLEN_FIXTURES) + "/gw_d8_taudem.tif",
                    "output=" + dir.file("a.tif"), "format=taudem"});
    ASSERT_EQ(tiff.status, 0) << tiff.err;
    const run_result fit =
        run_binary({"input=" + std::string(UFLEN_FIXTURES) + "/gw_d8_taudem.tif",
                    "output=" + dir.file("a.fit"), "format=taudem"},
                   {.environment = {"KORVANE_OUTPUT_FORMAT=FIT"}, .directory = ""});
    if (fit.status != 0) {
        EXPECT_NE(fit.err.find("does not keep single-precision cells"), std::string::npos)
            << fit.err;
        EXPECT_EQ(fit.err.find("Reading flow direction raster"), std::string::npos) << fit.err;
        return;
    }
    expect_identical_cells(
        {read_float_raster(dir.file("a.tif")), read_float_raster(dir.file("a.fit"))});
}

} // namespace

namespace {

// Without --overwrite, a file that appears at the output's name while the
// run computes is not replaced: the run fails at its last step. The same for
// a sidecar that GDAL would read as part of the new raster. Each is planted
// while the run waits at its commit.
struct planted_case {
    const char *name;
    const char *file;
    const char *text;
    const char *message;
};

void PrintTo(const planted_case &c, std::ostream *out) { *out << c.name; }

class PlantedAtTheCommit : public testing::TestWithParam<planted_case> {};

TEST_P(PlantedAtTheCommit, StopsTheCommitAndStays) {
    const planted_case &c = GetParam();
    scratch_directory dir;
    write_small_input(dir.file("in.tif"));
    tree_snapshot before;
    const int status = run_with_pauses({"input=in.tif", "output=new.tif"}, dir.file(""), {},
                                       "commit", dir.file("err.txt"), [&](pid_t) {
                                           write_text(dir.file(c.file), c.text);
                                           before = snapshot(dir.file(""));
                                       });
    EXPECT_EQ(status, 1);
    EXPECT_NE(file_bytes(dir.file("err.txt")).find(c.message), std::string::npos)
        << file_bytes(dir.file("err.txt"));
    EXPECT_EQ(file_bytes(dir.file(c.file)), c.text);
    // The private directory of the run, in the snapshot taken while it ran, is gone.
    std::erase_if(before, [](const auto &entry) { return entry.first.rfind(".uflen-", 0) == 0; });
    expect_only_outputs_changed(before, snapshot(dir.file("")), {"err.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Files, PlantedAtTheCommit,
    testing::Values(
        planted_case{"output", "new.tif", "written meanwhile",
                     "ERROR: Raster <new.tif> already exists; use --overwrite to replace it"},
        planted_case{"sidecar", "new.tif.aux.xml",
                     "<PAMDataset><Metadata><MDI key=\"TITLE\">planted</MDI></Metadata>"
                     "</PAMDataset>\n",
                     "ERROR: Unable to create raster <new.tif>: <./new.tif.aux.xml> exists, and "
                     "GDAL would read it as part of the new raster"}),
    [](const testing::TestParamInfo<planted_case> &param) {
        return std::string(param.param.name);
    });

} // namespace
