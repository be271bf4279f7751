// The module's start-up as a user meets it, through the built binary: the
// version, the thread report and the help. (Its refusals are in the table of
// test_refusals.cpp.)
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gdal.h>
#include <gtest/gtest.h>
#include <omp.h>

#include "grid_files.h"
#include "run_binary.h"

namespace {

// A valid 2 x 2 power-of-two direction raster, so that accepted command
// lines also run to the end once the whole run is in place.
std::string write_input(const scratch_directory &dir) {
    std::string path = dir.file("fdir.asc");
    write_ascii_grid(path, 2, 2, {1, 4, 1, 64});
    return path;
}

TEST(Startup, NoWordsAtAllShowTheUsageAndWhereToReadMore) {
    const run_result run = run_binary({});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Usage: uflen input=name [format=auto] [encoding=string] output=name "
                       "[nprocs=0] [memory=integer] [-m] [-o] [--overwrite] [--quiet] [--verbose] "
                       "[--help] [--version] "
                       "[--man-page]\n"
                       "Run 'uflen --help' for a description of every option.\n");
}

TEST(Startup, VersionNamesTheProgramGdalAndOpenmpWhateverElseIsGiven) {
    const std::string program_and_gdal =
        std::string("uflen " UFLEN_VERSION "\nGDAL ") + GDALVersionInfo("RELEASE_NAME") + "\n";
    const std::vector<std::string> command_lines[] = {
        {"--version"},
        {"input=missing.tif", "--version", "--foo"},
    };
    for (const std::vector<std::string> &words : command_lines) {
        const run_result run = run_binary(words);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        ASSERT_EQ(run.out.substr(0, program_and_gdal.size()), program_and_gdal) << run.out;
        const std::string openmp = run.out.substr(program_and_gdal.size());
        // The version where the date of _OPENMP is a known release, else the date.
        EXPECT_TRUE(std::regex_match(openmp, std::regex("OpenMP ([1-9]\\.[0-9]|[0-9]{6})\n")))
            << openmp;
        if (_OPENMP == 201511) {
            EXPECT_EQ(openmp, "OpenMP 4.5\n");
        }
    }
}

// The threads that nprocs= asks for, held to what a grid of 4 cells keeps
// busy: said once, and the run then says the one thread it uses, never a
// count it does not.
TEST(Startup, ThreadReportFollowsNprocs) {
    const int processors = omp_get_num_procs();
    const auto report = [](int threads) {
        return threads > 1 ? "A grid of 4 cells keeps 1 of the " + std::to_string(threads) +
                                 " threads busy: using 1\nSerial computing...\n"
                           : std::string("Serial computing...\n");
    };
    struct threads_case {
        std::string nprocs;
        std::string first_lines;
    };
    const threads_case cases[] = {
        {"1", report(1)},
        {"2", report(2)},
        {"0", report(processors)},
        {"-1", report(std::max(processors - 1, 1))},
        {std::to_string(-processors - 5), report(1)},
    };
    for (const threads_case &c : cases) {
        const scratch_directory dir;
        const run_result run = run_binary(
            {"input=" + write_input(dir), "output=" + dir.file("out.tif"), "nprocs=" + c.nprocs});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.substr(0, c.first_lines.size()), c.first_lines) << "nprocs=" << c.nprocs;
        EXPECT_EQ(run.err.find("Parallel computing"), std::string::npos) << run.err;
    }
}

TEST(Startup, HelpListsTheOptionsInOrderWithFormatValues) {
    const run_result run = run_binary({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string &help = run.out;
    EXPECT_NE(
        help.find("Calculates upstream flow length from a flow direction raster map using the "
                  "Velstrand OpenMP parallel algorithm by Tormel (2026)."),
        std::string::npos);
    EXPECT_NE(help.find("raster, hydrology, upstream flow length"), std::string::npos);

    size_t previous = help.find("Options:");
    ASSERT_NE(previous, std::string::npos) << help;
    for (const char *entry :
         {"\n  input=name  (string, required)\n", "\n  format=string  (string, required)\n",
          "\n  encoding=string  (string, optional)\n", "\n  output=name  (string, required)\n",
          "\n  nprocs=integer  (integer, optional)\n"}) {
        const size_t at = help.find(entry, previous);
        ASSERT_NE(at, std::string::npos) << entry << " after position " << previous << "\n" << help;
        previous = at;
    }
    for (const char *text : {
             "Name of input flow direction raster map",
             "Format of input flow direction raster map",
             "Allowed values: auto, degree, 45degree, power2, taudem, saga, whitebox,",
             "auto: auto-detect direction format: from the largest value",
             "degree: degrees CCW from East",
             "45degree: degrees CCW from East divided by 45 (e.g. stelbane)",
             "power2: powers of 2 CW from East (e.g., morvick, ArcGIS)",
             "taudem: 1-8 for E-SE CCW (e.g., TauDEM D8FlowDir)",
             "saga: 0-7 CW from North (SAGA)",
             "whitebox: WhiteboxTools' D8 pointer, powers of 2 CW from NE",
             "custom: use encoding",
             "Default: auto",
             "Eight integers for E,SE,S,SW,W,NW,N,NE",
             "at most as many as the grid keeps busy",
             "Name for output raster map",
             "Default: 0",
             "--overwrite",
             "--quiet",
             "--verbose",
             "--version",
             "--man-page",
         })
        EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
}

// What the output holds, the environment the raster library reads, the exit
// status and an example, each in its section after the options.
TEST(Startup, HelpDescribesOutputEnvironmentExitStatusAndAnExample) {
    const run_result run = run_binary({"--help"});
    EXPECT_EQ(run.status, 0);
    struct section_case {
        const char *title;
        std::vector<std::string> texts;
    };
    const section_case sections[] = {
        {"\nOutput:\n",
         {"single-precision raster", "map units", "0: nothing drains into the cell",
          "Null (NaN, also the band's nodata value; -9999 in an ESRI ASCII grid",
          "Below -1: the cell cannot be resolved", "flow cycle",
          "with -m each step counts as it lies",
          "a projection whose scale factor lies more than 1 % from 1"}},
        {"\nEnvironment:\n",
         {"\n  KORVANE_CREATE_OPTIONS\n", "KEY=VALUE", "\n  KORVANE_OUTPUT_FORMAT\n", "COG"}},
        {"\nExit status:\n", {"0 after a complete run", "1 when"}},
        {"\nExample:\n", {"\n  uflen input=fdir.tif output=uflen.tif format=power2\n"}},
    };
    // Where each section starts, in this order after the options.
    std::vector<size_t> starts;
    size_t previous = run.out.find("\nOptions:\n");
    for (const section_case &section : sections) {
        ASSERT_NE(previous, std::string::npos) << run.out;
        starts.push_back(previous = run.out.find(section.title, previous));
    }
    ASSERT_NE(previous, std::string::npos) << sections[3].title << "\n" << run.out;
    starts.push_back(run.out.size());
    for (size_t i = 0; i < std::size(sections); ++i) {
        const std::string body = run.out.substr(starts[i], starts[i + 1] - starts[i]);
        // Texts are filled across lines: compare with single spaces, except
        // a whole line (starting with a line break), compared as it stands.
        const std::string flat = std::regex_replace(body, std::regex("\\s+"), " ");
        for (const std::string &text : sections[i].texts)
            EXPECT_NE((text.front() == '\n' ? body : flat).find(text), std::string::npos)
                << text << "\n"
                << body;
    }
}

TEST(Startup, HelpAndUsageShowTheMetresFlag) {
    const run_result run = run_binary({"--help"});
    EXPECT_EQ(run.status, 0);
    // Descriptions are filled across lines: compared with single spaces.
    const std::string help = std::regex_replace(run.out, std::regex("\n      "), " ");
    const size_t flags = help.find("Flags:\n");
    const size_t options = help.find("Options:\n");
    const size_t entry = help.find(
        "\n  -m Lengths in metres on the ellipsoid, for a raster in geographic coordinates; on a "
        "projected raster each step as it lies (the x-resolution east-west, the y-resolution "
        "north-south, the diagonal between)\n");
    ASSERT_NE(entry, std::string::npos) << help;
    EXPECT_LT(flags, entry);
    EXPECT_LT(entry, options);
    EXPECT_NE(help.find("[nprocs=0] [memory=integer] [-m] [-o] [--overwrite]"), std::string::npos)
        << help;
}

} // namespace
