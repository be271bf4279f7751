// Runs of the built binary on tiles (memory= below what the grid needs)
// against runs on the whole grid: the same cells bit for bit and the same
// account of the cells, for generated drainage with nulls, TauDEM's
// encoding, grids with every kind of value and flow cycles, and -m on a grid
// of longitude and latitude; and the refusals of memory=.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "georeferenced_files.h"
#include "grid_files.h"
#include "random_grids.h"
#include "run_binary.h"

namespace {

// The lines of a run's messages (with --verbose) that say what it found,
// without those that say how it ran: times, threads, tiles, the stages.
std::vector<std::string> findings(const std::string &err) {
    const char *const how[] = {"time",
                               "threads",
                               "computing",
                               "Computing on",
                               "Tiles:",
                               "Reading flow direction raster",
                               "Calculating upstream",
                               "Writing upstream"};
    std::vector<std::string> kept;
    for (const std::string &line : lines_of(err)) {
        bool said_how = false;
        for (const char *words : how)
            said_how = said_how || line.find(words) != std::string::npos;
        if (!said_how)
            kept.push_back(line);
    }
    return kept;
}

run_result generate(const std::string &path, int rows, int cols, int seed, const char *encoding,
                    const char *nodata_fraction) {
    return run_command({GENERATE_FDIR_BINARY, "--rows", std::to_string(rows), "--cols",
                        std::to_string(cols), "--seed", std::to_string(seed), "--encoding",
                        encoding, "--nodata-fraction", nodata_fraction, path});
}

// Runs on the whole grid and on tiles within each of `memories` (MB, each
// below what the grid needs whole) give the same cells and the same findings.
void expect_tiles_match_whole(const scratch_directory &dir, const std::string &input,
                              const std::vector<std::string> &more,
                              const std::vector<int> &memories) {
    std::vector<std::string> whole_args = {"input=" + input, "output=" + dir.file("whole.tif"),
                                           "--verbose"};
    whole_args.insert(whole_args.end(), more.begin(), more.end());
    const run_result whole = run_binary(whole_args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err.find("tiles"), std::string::npos) << whole.err;
    std::vector<float_raster> rasters = {read_float_raster(dir.file("whole.tif"))};
    for (int memory : memories) {
        SCOPED_TRACE("memory=" + std::to_string(memory));
        const std::string output = dir.file("tiled" + std::to_string(memory) + ".tif");
        std::vector<std::string> args = {"input=" + input, "output=" + output,
                                         "memory=" + std::to_string(memory), "--verbose"};
        args.insert(args.end(), more.begin(), more.end());
        const run_result tiled = run_binary(args);
        ASSERT_EQ(tiled.status, 0) << tiled.err;
        EXPECT_NE(tiled.err.find("Computing on "), std::string::npos) << tiled.err;
        EXPECT_EQ(findings(tiled.err), findings(whole.err));
        EXPECT_GE(findings(whole.err).size(), 5u) << whole.err;
        rasters.push_back(read_float_raster(output));
    }
    expect_identical_cells(rasters);
}

TEST(TiledEndToEnd, GeneratedDrainageWithNulls) {
    scratch_directory dir;
    const std::string input = dir.file("drainage.tif");
    ASSERT_EQ(generate(input, 2000, 1800, 5, "power2", "0.2").status, 0);
    expect_tiles_match_whole(dir, input, {}, {8, 12, 16});
}

// Under auto the turn check takes TauDEM's encoding on tiles as on the
// whole grid (pass 1 runs again in it): the cells of format=taudem.
TEST(TiledEndToEnd, TauDemEncodingUnderAuto) {
    scratch_directory dir;
    const std::string input = dir.file("taudem.tif");
    ASSERT_EQ(generate(input, 1800, 2100, 6, "taudem", "0.1").status, 0);
    expect_tiles_match_whole(dir, input, {}, {8, 13});
    const run_result tiled =
        run_binary({"input=" + input, "output=" + dir.file("auto.tif"), "memory=8", "--overwrite"});
    ASSERT_EQ(tiled.status, 0) << tiled.err;
    EXPECT_NE(tiled.err.find("Flow direction format taken to be TauDEM's encoding"),
              std::string::npos)
        << tiled.err;
    EXPECT_EQ(tiled.err.find("WARNING"), std::string::npos) << tiled.err;
    const run_result named = run_binary(
        {"input=" + input, "output=" + dir.file("named.tif"), "format=taudem", "--overwrite"});
    ASSERT_EQ(named.status, 0) << named.err;
    expect_identical_cells(
        {read_float_raster(dir.file("auto.tif")), read_float_raster(dir.file("named.tif"))});
}

// Codes of every kind (nulls, cycles, values without a direction, values
// read by their low eight bits) in an ASCII grid read as power2.
TEST(TiledEndToEnd, EveryKindOfValueAndFlowCycles) {
    scratch_directory dir;
    const int rows = 2000;
    const int cols = 1800;
    std::mt19937_64 rng(11);
    const std::vector<float> codes = random_codes(rows, cols, rng);
    const std::vector<long> values(codes.begin(), codes.end());
    const std::string input = dir.file("random.asc");
    write_ascii_grid(input, rows, cols, values, 0);
    expect_tiles_match_whole(dir, input, {"format=power2"}, {8, 11});
}

// Steps from a table by row: 0.01-degree cells from 60 degrees north.
TEST(TiledEndToEnd, MetresOnLongitudeAndLatitude) {
    scratch_directory dir;
    const std::string generated = dir.file("generated.tif");
    ASSERT_EQ(generate(generated, 2000, 1600, 7, "power2", "0").status, 0);
    const std::string input = dir.file("geographic.tif");
    const double transform[6] = {10, 0.01, 0, 60, 0, -0.01};
    georeferenced_copy(generated, input, transform, "EPSG:4326");
    expect_tiles_match_whole(dir, input, {"-m"}, {8, 14});
}

// A bound too small for the grid's tiles is raised to what the values that
// cross their borders need, and one beyond the machine's memory lowered to
// it, each with a warning; the cells are those of the whole grid.
TEST(TiledEndToEnd, BoundsRaisedOrLoweredWithAWarning) {
    scratch_directory dir;
    const std::string input = dir.file("drainage.tif");
    ASSERT_EQ(generate(input, 2000, 1800, 10, "power2", "0").status, 0);
    const struct {
        const char *memory;
        const char *warning;
        bool tiles;
    } cases[] = {
        {"1",
         "WARNING: memory=1 is too small for tiles of a grid of 2000 x 1800 cells: the values "
         "that cross their borders alone would take more; using memory=8",
         true},
        {"100000000", "WARNING: memory=100000000 is more than the ", false},
    };
    const run_result whole = run_binary({"input=" + input, "output=" + dir.file("whole.tif")});
    ASSERT_EQ(whole.status, 0) << whole.err;
    for (const auto &bound : cases) {
        SCOPED_TRACE(bound.memory);
        const std::string output = dir.file(std::string("out") + bound.memory + ".tif");
        const run_result run = run_binary(
            {"input=" + input, "output=" + output, std::string("memory=") + bound.memory});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(bound.warning), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Computing on ") != std::string::npos, bound.tiles) << run.err;
        expect_identical_cells(
            {read_float_raster(dir.file("whole.tif")), read_float_raster(output)});
    }
}

// A grid of one column: its tiles have borders only between them, never
// along the grid's edges, so memory= is taken as given and the run is on
// tiles, with the cells of the whole grid (rivers south and north, meeting
// in cycles, and nulls).
TEST(TiledEndToEnd, GridEdgesAreNoTileBorders) {
    scratch_directory dir;
    const int rows = 1000000;
    std::mt19937 rng(3);
    std::vector<long> values(rows);
    for (long &value : values) {
        const auto pick = rng() % 100;
        value = pick < 2 ? -9999 : pick < 5 ? 64 : 4;
    }
    const std::string input = dir.file("column.asc");
    write_ascii_grid(input, rows, 1, values, -9999);
    const run_result whole = run_binary({"input=" + input, "output=" + dir.file("whole.tif")});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const run_result tiled =
        run_binary({"input=" + input, "output=" + dir.file("tiled.tif"), "memory=4", "--verbose"});
    ASSERT_EQ(tiled.status, 0) << tiled.err;
    EXPECT_EQ(tiled.err.find("WARNING: memory="), std::string::npos) << tiled.err;
    EXPECT_NE(tiled.err.find("Computing on 123 tiles of 8192 x 1 cells within 4 MB"),
              std::string::npos)
        << tiled.err;
    expect_identical_cells(
        {read_float_raster(dir.file("whole.tif")), read_float_raster(dir.file("tiled.tif"))});
}

TEST(TiledEndToEnd, MemoryBelowOneMegabyteIsRefused) {
    scratch_directory dir;
    const std::string input = dir.file("drainage.tif");
    ASSERT_EQ(generate(input, 50, 60, 8, "power2", "0").status, 0);
    for (const char *memory : {"0", "-4"}) {
        SCOPED_TRACE(memory);
        const run_result run = run_binary(
            {"input=" + input, "output=" + dir.file("out.tif"), std::string("memory=") + memory});
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find("Option <memory> must be a number of megabytes of at least 1"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(dir.listing(), std::vector<std::string>{"drainage.tif"});
    }
}

} // namespace
