// uflen-mpi under mpiexec against uflen: output cells bit for bit at 1, 2,
// 3, 4 and 7 ranks on random grids (nulls, cycles and odd values across
// the block borders), on paths that cross every border many times (a
// spiral, a river zig-zagging across the grid), on generated drainage and
// on the real grids; the messages printed once; refusals and a failure on
// one rank that leave no output; a VRT over a part from every rank, whole
// or not at all, the earlier one of its name whole until the commit.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include "drainage.h"
#include "fault_files.h"
#include "georeferenced_files.h"
#include "grid_files.h"
#include "run_binary.h"

namespace {

namespace fs = std::filesystem;

const int rank_counts[] = {1, 2, 3, 4, 7};

// mpiexec on the PATH, or "" when there is none.
std::string find_mpiexec() {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "mpiexec";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        start = end + 1;
    }
    return "";
}

#define REQUIRE_MPIEXEC()                                                                          \
    if (find_mpiexec().empty())                                                                    \
    GTEST_SKIP() << "mpiexec is not installed (make deps installs openmpi-bin)"

// The environment of an mpiexec run. The tests run as root in CI, which
// Open MPI refuses unless told otherwise. Open MPI's runtime keeps
// allocations of its plugins to the end of the process, which the leak
// checker of sanitizer builds reports with stacks through unloaded
// libraries that no suppression can name: leaks are checked by the tests of
// uflen, which runs the same engine and reader. hwloc's GL component probes
// twenty X displays at start-up, looking up "localhost" for each: where
// /etc/hosts lacks the name (a fresh Debian root) every lookup waits for
// DNS, minutes per run; it is left out. Each run keeps Open MPI's files in
// a directory of its own (`run_files`): runs started side by side in one
// directory race to create and remove it. When a rank fails, Open MPI sends
// the others SIGTERM and, by default one second later, SIGKILL: on a loaded
// machine rank 0 may not have removed its private directory by then, so the
// tests give it three (a failed run then takes that much longer).
std::vector<std::string> mpi_environment(const scratch_directory &run_files) {
    return {"OMPI_ALLOW_RUN_AS_ROOT=1",
            "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1",
            "OMPI_MCA_btl=self,vader",
            "OMPI_MCA_rmaps_base_oversubscribe=1",
            "OMPI_MCA_orte_tmpdir_base=" + run_files.file(""),
            "ASAN_OPTIONS=detect_leaks=0",
            "HWLOC_COMPONENTS=-gl",
            "OMPI_MCA_odls_base_sigkill_timeout=3"};
}

// Open MPI 4.1's launcher at times reports a rank that ended normally as
// "rank N with PID 0 ... exiting improperly" and exits with 1: a race in its
// own record of the process under load, which its developers leave unmended
// on that branch (their issue 7833). A run that says so, and whose ranks
// said no error, counts as the successful run it was, without the report;
// the test's log says that it happened.
void forgive_launcher_misreport(run_result &run) {
    const size_t report = run.err.find("with PID 0 on");
    if (run.status == 0 || report == std::string::npos ||
        run.err.find("exiting improperly", report) == std::string::npos ||
        run.err.find("ERROR:") != std::string::npos)
        return;
    const std::string rule(74, '-');
    const size_t begin = run.err.rfind(rule, report);
    const size_t end = run.err.find(rule, report);
    if (begin == std::string::npos || end == std::string::npos)
        return;
    std::cerr << "Open MPI misreported a finished rank (PID 0); the run counts as successful\n";
    run.err.erase(begin, end + rule.size() + 1 - begin);
    run.status = 0;
}

// Runs uflen-mpi on `ranks` ranks, with `environment` entries added.
run_result run_mpi(int ranks, const std::vector<std::string> &arguments,
                   const std::vector<std::string> &environment = {}) {
    std::vector<std::string> command = {
        find_mpiexec(), "--oversubscribe",     "--bind-to",     "none",
        "-n",           std::to_string(ranks), UFLEN_MPI_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const scratch_directory run_files;
    run_options options;
    options.environment = mpi_environment(run_files);
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    run_result run = run_command(command, options);
    forgive_launcher_misreport(run);
    return run;
}

std::vector<uint32_t> cell_bits(const std::string &path) {
    const float_raster raster = read_float_raster(path);
    std::vector<uint32_t> bits(raster.cells.size());
    std::memcpy(bits.data(), raster.cells.data(), bits.size() * sizeof(uint32_t));
    return bits;
}

// The sources that a VRT names relative to itself, as written in it.
std::vector<std::string> vrt_sources(const std::string &path) {
    const std::string text = file_bytes(path);
    const std::string open = "<SourceFilename relativeToVRT=\"1\">";
    std::vector<std::string> sources;
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        const size_t start = at + open.size();
        sources.push_back(text.substr(start, text.find('<', start) - start));
    }
    return sources;
}

// The output STEM.vrt in `dir` is a VRT over parts beside it, named
// STEM.TOKEN.partN.tif, each a GeoTIFF with the output's compression, and
// nothing else of that stem is there.
void expect_vrt_with_parts(const scratch_directory &dir, const std::string &stem) {
    const std::vector<std::string> parts = vrt_sources(dir.file(stem + ".vrt"));
    EXPECT_FALSE(parts.empty()) << file_bytes(dir.file(stem + ".vrt"));
    std::vector<std::string> expected = {stem + ".vrt"};
    for (const std::string &part : parts) {
        EXPECT_EQ(part.rfind(stem + ".", 0), 0u) << part;
        EXPECT_NE(part.find(".part"), std::string::npos) << part;
        EXPECT_EQ(part.find('/'), std::string::npos) << part;
        expected.push_back(part);
        GDALAllRegister();
        GDALDataset *dataset = GDALDataset::Open(dir.file(part).c_str(), GDAL_OF_RASTER);
        ASSERT_NE(dataset, nullptr) << part;
        const char *compression = dataset->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
        EXPECT_STREQ(compression, "DEFLATE") << part;
        GDALClose(dataset);
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> found;
    for (const std::string &name : dir.listing())
        if (name.rfind(stem + ".", 0) == 0)
            found.push_back(name);
    EXPECT_EQ(found, expected);
}

// Runs uflen once and uflen-mpi at every rank count on `input` with the
// extra arguments, and expects the same bits in every cell; uflen-mpi writes
// outputs of the `extension` (.tif, or .vrt over the ranks' parts).
void expect_same_bits(const std::string &input, const std::vector<std::string> &extra,
                      const std::string &extension = ".tif") {
    scratch_directory dir;
    std::vector<std::string> arguments = {"input=" + input, "nprocs=2"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<std::string> reference_arguments = arguments;
    reference_arguments.push_back("output=" + dir.file("reference.tif"));
    const run_result reference = run_binary(reference_arguments);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::vector<uint32_t> expected = cell_bits(dir.file("reference.tif"));
    for (const int ranks : rank_counts) {
        std::vector<std::string> mpi_arguments = arguments;
        const std::string stem = "mpi_" + std::to_string(ranks);
        const std::string output = dir.file(stem + extension);
        mpi_arguments.push_back("output=" + output);
        const run_result run = run_mpi(ranks, mpi_arguments);
        ASSERT_EQ(run.status, 0) << ranks << " ranks: " << run.err;
        if (extension == ".vrt")
            expect_vrt_with_parts(dir, stem);
        const std::vector<uint32_t> found = cell_bits(output);
        ASSERT_EQ(found.size(), expected.size());
        size_t differing = 0;
        size_t first = 0;
        for (size_t i = 0; i < found.size(); i++)
            if (found[i] != expected[i] && differing++ == 0)
                first = i;
        EXPECT_EQ(differing, 0u) << ranks << " ranks on " << input << ": first at cell " << first;
    }
}

constexpr long nodata = -9999;
const long codes[8] = {1, 2, 4, 8, 16, 32, 64, 128};
// 45degree's values, but 128 for NE: read as 45degree, a value that
// underflows, without direction.
const long by45_codes[8] = {8, 7, 6, 5, 4, 3, 2, 128};

// Random directions in `table` (E to NE): short cycles everywhere (two
// cells facing each other), nulls, and values that are no direction (0 and
// 256 have code byte 0, 9 is no code, 257 reads as East, -3 is read by its
// magnitude). Read as 45degree, 9 is a fraction and 256 underflows: values
// without direction.
std::vector<long> random_grid(int rows, int cols, uint32_t seed, const long *table = codes) {
    std::mt19937 random(seed);
    std::vector<long> values(static_cast<size_t>(rows) * cols);
    for (long &value : values) {
        const auto pick = random() % 100;
        value = pick < 8    ? nodata
                : pick < 10 ? 256
                : pick < 11 ? 9
                : pick < 12 ? 257
                : pick < 13 ? -3
                            : table[random() % 8];
    }
    return values;
}

// One path through every cell: the rings of the grid from the outside in,
// clockwise; the centre is null.
std::vector<long> spiral_grid(int rows, int cols) {
    std::vector<long> values(static_cast<size_t>(rows) * cols, nodata);
    int top = 0, bottom = rows - 1, left = 0, right = cols - 1;
    std::vector<std::pair<int, int>> order;
    while (top <= bottom && left <= right) {
        for (int c = left; c <= right; c++)
            order.push_back({top, c});
        for (int r = top + 1; r <= bottom; r++)
            order.push_back({r, right});
        if (top < bottom)
            for (int c = right - 1; c >= left; c--)
                order.push_back({bottom, c});
        if (left < right)
            for (int r = bottom - 1; r > top; r--)
                order.push_back({r, left});
        top++, bottom--, left++, right--;
    }
    for (size_t k = 0; k + 1 < order.size(); k++) {
        const int drow = order[k + 1].first - order[k].first;
        const int dcol = order[k + 1].second - order[k].second;
        values[static_cast<size_t>(order[k].first) * cols + order[k].second] = dcol == 1    ? 1
                                                                               : drow == 1  ? 4
                                                                               : dcol == -1 ? 16
                                                                                            : 64;
    }
    return values;
}

// A river down one column and up the next, across every border of the
// blocks twice a pair of columns, each turn a diagonal step; its banks drain
// into it from the side, diagonally.
std::vector<long> zigzag_grid(int rows, int cols) {
    std::vector<long> values(static_cast<size_t>(rows) * cols);
    for (int c = 0; c < cols; c++) {
        const bool river = c % 3 != 2;
        for (int r = 0; r < rows; r++) {
            long &value = values[static_cast<size_t>(r) * cols + c];
            const bool down = (c / 3) % 2 == 0;
            if (!river) {
                value = r % 2 ? 32 : 8; // banks: NW or SW into the river
            } else if (c % 3 == 0) {
                value = down ? (r == rows - 1 ? 1 : 4) : (r == 0 ? 1 : 64);
            } else {
                value = down ? (r == 0 ? 2 : 64) : (r == rows - 1 ? 128 : 4);
                if (down && r == 0)
                    value = 1;
                if (!down && r == rows - 1)
                    value = 1;
            }
        }
    }
    return values;
}

std::string write_grid(const scratch_directory &dir, const std::string &name, int rows, int cols,
                       const std::vector<long> &values) {
    std::string path = dir.file(name + ".asc");
    write_ascii_grid(path, rows, cols, values, nodata, 10.0, 20.0);
    return path;
}

// One river through every cell: down the first column, up the next, and so
// on, each turn a step east; it leaves the grid at the end of the last
// column. It crosses every border between rows of tiles twice a pair of
// columns, and each of those crossings waits for the one before.
std::vector<long> serpentine_grid(int rows, int cols) {
    std::vector<long> values(static_cast<size_t>(rows) * cols);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            const bool down = c % 2 == 0;
            const bool turn = down ? r == rows - 1 : r == 0;
            values[static_cast<size_t>(r) * cols + c] = turn ? 1 : down ? 4 : 64;
        }
    return values;
}

// A grid turned on its side: the serpentine along the rows, across every
// border between columns of tiles.
std::vector<long> transposed(const std::vector<long> &values, int rows, int cols) {
    std::vector<long> turned(values.size());
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            const long value = values[static_cast<size_t>(r) * cols + c];
            // E and S, SW and NE, W and N trade places; SE and NW stay.
            const long code = value == 1     ? 4
                              : value == 4   ? 1
                              : value == 8   ? 128
                              : value == 128 ? 8
                              : value == 16  ? 64
                              : value == 64  ? 16
                                             : value;
            turned[static_cast<size_t>(c) * rows + r] = code;
        }
    return turned;
}

// What a run of uflen-mpi says of its layout with --verbose.
struct run_layout {
    int across = 0;
    int down = 0;
    int tiles = 0;
    long rounds = -1;
};

run_layout layout_of(const std::string &err) {
    run_layout layout;
    const size_t at = err.find("Tiles: ");
    if (at != std::string::npos)
        std::sscanf(err.c_str() + at,
                    "Tiles: %d of %*d x %*d cells on %d x %d ranks, rounds of chain value "
                    "exchange: %ld",
                    &layout.tiles, &layout.across, &layout.down, &layout.rounds);
    return layout;
}

// The lines of what a run found: the counts of the cells and the warnings.
std::vector<std::string> census_lines(const std::string &err) {
    std::vector<std::string> lines;
    for (const std::string &line : lines_of(err))
        if (line.rfind("WARNING", 0) == 0 || line.rfind("Cells:", 0) == 0)
            lines.push_back(line);
    return lines;
}

class MpiAgainstUflen : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_MPIEXEC(); }
    scratch_directory inputs;
};

TEST_F(MpiAgainstUflen, RandomGridsWithNullsCyclesAndOddValues) {
    // A grid of a single row, one of fewer rows than ranks, and wider ones.
    const struct {
        int rows, cols;
        uint32_t seed;
    } grids[] = {{1, 9, 1}, {5, 6, 2}, {23, 17, 3}, {64, 41, 4}};
    for (const auto &grid : grids) {
        const std::string input =
            write_grid(inputs, "random_" + std::to_string(grid.seed), grid.rows, grid.cols,
                       random_grid(grid.rows, grid.cols, grid.seed));
        expect_same_bits(input, {"format=power2"});
        expect_same_bits(input, {"format=power2", "-o"});
        expect_same_bits(write_grid(inputs, "random45_" + std::to_string(grid.seed), grid.rows,
                                    grid.cols,
                                    random_grid(grid.rows, grid.cols, grid.seed, by45_codes)),
                         {"format=45degree"});
    }
}

// A grid so wide that memory=2 leaves tiles of one row: each rank reads
// every row of its tiles with that row's own ring rows.
TEST_F(MpiAgainstUflen, TilesOfOneRow) {
    const int rows = 12, cols = 60000;
    const std::vector<uint8_t> drainage = generate_drainage(rows, cols, 24);
    const std::string input =
        write_grid(inputs, "wide", rows, cols, std::vector<long>(drainage.begin(), drainage.end()));
    scratch_directory dir;
    const run_result reference =
        run_binary({"input=" + input, "format=power2", "output=" + dir.file("reference.tif")});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::vector<uint32_t> expected = cell_bits(dir.file("reference.tif"));
    for (int ranks : {2, 3}) {
        SCOPED_TRACE(std::to_string(ranks) + " ranks");
        const std::string output = dir.file("mpi_" + std::to_string(ranks) + ".tif");
        const run_result run = run_mpi(
            ranks, {"input=" + input, "format=power2", "memory=2", "nprocs=1", "output=" + output});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(cell_bits(output), expected);
    }
}

// Small tiles (memory=1 on grids of 10^6 cells) shared out over 1 to 7
// ranks: a single row or column of ranks for the primes, a grid of them for
// 4 and 6. Every cell, the counts and the warnings are those of uflen at
// the same memory= (raised for the tiles' borders, with its warning), and
// so are the tiles.
TEST_F(MpiAgainstUflen, SmallTilesOverRanksInOneAndTwoDimensions) {
    const int rows = 1000, cols = 900;
    const std::vector<uint8_t> drainage = generate_drainage(rows, cols, 21);
    enum { none, along_columns, along_rows };
    const double transform[6] = {10.0, 0.01, 0.0, 70.0, 0.0, -0.02};
    const std::string geographic = inputs.file("geographic.tif");
    write_georeferenced_grid(geographic, rows, cols, random_grid(rows, cols, 23), transform,
                             "EPSG:4326");
    const struct {
        std::string input;
        std::vector<std::string> extra;
        int serpentine; // none, or which borders its river crosses
    } cases[] = {
        {write_grid(inputs, "drainage", rows, cols,
                    std::vector<long>(drainage.begin(), drainage.end())),
         {"format=power2"},
         none},
        {write_grid(inputs, "random", rows, cols, random_grid(rows, cols, 22)),
         {"format=power2"},
         none},
        {geographic, {"format=power2", "-m"}, none},
        {write_grid(inputs, "serpentine", rows, cols, serpentine_grid(rows, cols)),
         {"format=power2"},
         along_columns},
        {write_grid(inputs, "sideways", rows, cols,
                    transposed(serpentine_grid(cols, rows), cols, rows)),
         {"format=power2"},
         along_rows},
    };
    scratch_directory dir;
    for (const auto &grid : cases) {
        SCOPED_TRACE(grid.input);
        std::vector<std::string> arguments = {"input=" + grid.input, "nprocs=1", "--verbose",
                                              "--overwrite", "memory=1"};
        arguments.insert(arguments.end(), grid.extra.begin(), grid.extra.end());
        std::vector<std::string> reference_arguments = arguments;
        reference_arguments.push_back("output=" + dir.file("reference.tif"));
        const run_result reference = run_binary(reference_arguments);
        ASSERT_EQ(reference.status, 0) << reference.err;
        const std::vector<uint32_t> expected = cell_bits(dir.file("reference.tif"));
        const std::vector<std::string> expected_lines = census_lines(reference.err);
        ASSERT_FALSE(expected_lines.empty()) << reference.err;
        EXPECT_EQ(expected_lines[0].rfind("WARNING: memory=1 is too small for tiles", 0), 0u)
            << reference.err;
        int tiles = 0, tile_rows = 0, tile_cols = 0;
        const size_t computing = reference.err.find("Computing on ");
        ASSERT_NE(computing, std::string::npos) << reference.err;
        ASSERT_EQ(std::sscanf(reference.err.c_str() + computing, "Computing on %d tiles of %d x %d",
                              &tiles, &tile_rows, &tile_cols),
                  3);
        const std::string uflen_tiles = std::to_string(tiles) + " of " + std::to_string(tile_rows) +
                                        " x " + std::to_string(tile_cols) + " cells";
        for (int ranks = 1; ranks <= 7; ranks++) {
            SCOPED_TRACE(std::to_string(ranks) + " ranks");
            const std::string output = dir.file("mpi_" + std::to_string(ranks) + ".tif");
            std::vector<std::string> mpi_arguments = arguments;
            mpi_arguments.push_back("output=" + output);
            const run_result run = run_mpi(ranks, mpi_arguments);
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.err.find("Tiles: " + uflen_tiles), std::string::npos) << run.err;
            const run_layout layout = layout_of(run.err);
            EXPECT_EQ(layout.across * layout.down, ranks) << run.err;
            const bool two_dimensional = layout.across > 1 && layout.down > 1;
            EXPECT_EQ(two_dimensional, ranks == 4 || ranks == 6) << run.err;
            EXPECT_GE(layout.tiles, 4 * ranks) << run.err;
            // A round for each time the river crosses from one rank to
            // the next: hundreds.
            if ((grid.serpentine == along_columns && layout.down > 1) ||
                (grid.serpentine == along_rows && layout.across > 1)) {
                EXPECT_GT(layout.rounds, 500) << run.err;
            }
            EXPECT_EQ(census_lines(run.err), expected_lines);
            const std::vector<uint32_t> found = cell_bits(output);
            ASSERT_EQ(found.size(), expected.size());
            size_t differing = 0;
            for (size_t i = 0; i < found.size(); i++)
                differing += found[i] != expected[i] ? 1 : 0;
            EXPECT_EQ(differing, 0u);
        }
    }
}

// The lines of the plan: the memory= warnings, the threads, the tiles.
std::vector<std::string> plan_lines(const std::string &err) {
    std::vector<std::string> lines;
    for (const std::string &line : lines_of(err))
        if (line.rfind("WARNING: memory=", 0) == 0 || line.rfind("Computing on ", 0) == 0)
            lines.push_back(line);
    return lines;
}

// One plan for both programs: memory= raised for the tiles' borders with
// the same warning, and the same tiles said and used, on one rank and on
// several; a bound that needs no raising is taken as given by both.
TEST_F(MpiAgainstUflen, OnePlanForBothPrograms) {
    const int rows = 1040, cols = 1800;
    const std::vector<uint8_t> drainage = generate_drainage(rows, cols, 31);
    const std::string input = write_grid(inputs, "drainage", rows, cols,
                                         std::vector<long>(drainage.begin(), drainage.end()));
    const struct {
        const char *memory;
        std::vector<std::string> lines;
    } cases[] = {
        {"1",
         {"WARNING: memory=1 is too small for tiles of a grid of 1040 x 1800 cells: the values "
          "that cross their borders alone would take more; using memory=8",
          "Computing on 30 tiles of 192 x 448 cells within 8 MB..."}},
        {"6", {"Computing on 40 tiles of 143 x 449 cells within 6 MB..."}},
    };
    scratch_directory dir;
    for (const auto &bound : cases) {
        SCOPED_TRACE(std::string("memory=") + bound.memory);
        const std::vector<std::string> arguments = {
            "input=" + input, "format=power2", "nprocs=1",
            "--verbose",      "--overwrite",   std::string("memory=") + bound.memory};
        std::vector<std::string> reference_arguments = arguments;
        reference_arguments.push_back("output=" + dir.file("reference.tif"));
        const run_result reference = run_binary(reference_arguments);
        ASSERT_EQ(reference.status, 0) << reference.err;
        EXPECT_EQ(plan_lines(reference.err), bound.lines) << reference.err;
        const std::vector<uint32_t> expected = cell_bits(dir.file("reference.tif"));
        for (const int ranks : {1, 3}) {
            SCOPED_TRACE(std::to_string(ranks) + " ranks");
            std::vector<std::string> mpi_arguments = arguments;
            const std::string output = dir.file("mpi_" + std::to_string(ranks) + ".tif");
            mpi_arguments.push_back("output=" + output);
            const run_result run = run_mpi(ranks, mpi_arguments);
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(plan_lines(run.err), bound.lines) << run.err;
            // The tiles said are the tiles used.
            int tiles = 0, tile_rows = 0, tile_cols = 0;
            ASSERT_EQ(std::sscanf(bound.lines.back().c_str(), "Computing on %d tiles of %d x %d",
                                  &tiles, &tile_rows, &tile_cols),
                      3);
            EXPECT_NE(run.err.find("Tiles: " + std::to_string(tiles) + " of " +
                                   std::to_string(tile_rows) + " x " + std::to_string(tile_cols) +
                                   " cells"),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(cell_bits(output), expected);
        }
    }
}

TEST_F(MpiAgainstUflen, PathsThatCrossEveryBorderManyTimes) {
    expect_same_bits(write_grid(inputs, "spiral", 37, 29, spiral_grid(37, 29)), {"format=power2"});
    expect_same_bits(write_grid(inputs, "zigzag", 41, 30, zigzag_grid(41, 30)), {"format=power2"});
}

TEST_F(MpiAgainstUflen, GeneratedDrainage) {
    const int rows = 120, cols = 90;
    const std::vector<uint8_t> drainage = generate_drainage(rows, cols, 7);
    expect_same_bits(write_grid(inputs, "drainage", rows, cols,
                                std::vector<long>(drainage.begin(), drainage.end())),
                     {"format=power2"});
}

TEST_F(MpiAgainstUflen, RealGrids) {
    expect_same_bits(UFLEN_FIXTURES "/gw_d8_taudem.tif", {"format=taudem"});
    expect_same_bits(UFLEN_EXAMPLES "/mega_divide_d8_power2.tif", {});
}

// output=NAME.vrt: every rank writes the part of its own cells, and the
// VRT over them holds uflen's cells, at every rank count: on grids of fewer
// rows than ranks, on small tiles (memory=1) and on a real grid.
TEST_F(MpiAgainstUflen, VrtOverTheRanksPartsHoldsTheCellsOfUflen) {
    expect_same_bits(write_grid(inputs, "random", 5, 6, random_grid(5, 6, 2)), {"format=power2"},
                     ".vrt");
    expect_same_bits(write_grid(inputs, "random", 64, 41, random_grid(64, 41, 4)),
                     {"format=power2", "-o"}, ".vrt");
    const std::vector<uint8_t> drainage = generate_drainage(1000, 900, 21);
    expect_same_bits(write_grid(inputs, "drainage", 1000, 900,
                                std::vector<long>(drainage.begin(), drainage.end())),
                     {"format=power2", "memory=1"}, ".vrt");
    expect_same_bits(UFLEN_FIXTURES "/gw_d8_taudem.tif", {"format=taudem"}, ".vrt");
}

// Lengths in metres on the ellipsoid: the step table of every row is the
// whole grid's, whichever rank holds the row.
TEST_F(MpiAgainstUflen, MetresOnTheEllipsoid) {
    const int rows = 30, cols = 20;
    const double transform[6] = {10.0, 0.5, 0.0, 75.0, 0.0, -2.0};
    const std::string input = inputs.file("geographic.tif");
    write_georeferenced_grid(input, rows, cols, random_grid(rows, cols, 11), transform,
                             "EPSG:4326");
    expect_same_bits(input, {"format=power2", "-m"});
}

// Each step as it lies on projected cells that are not square.
TEST_F(MpiAgainstUflen, MetresOnProjectedCellsThatAreNotSquare) {
    const int rows = 30, cols = 20;
    const double transform[6] = {500000.0, 30.0, 0.0, 5000000.0, 0.0, -20.0};
    const std::string input = inputs.file("projected.tif");
    write_georeferenced_grid(input, rows, cols, random_grid(rows, cols, 12), transform,
                             "EPSG:32633");
    expect_same_bits(input, {"format=power2", "-m"});
}

TEST_F(MpiAgainstUflen, MessagesOnceFromRankZero) {
    scratch_directory dir;
    const run_result run = run_mpi(4, {"input=" UFLEN_FIXTURES "/logan_d8_taudem.tif",
                                       "output=" + dir.file("o.tif"), "--verbose"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char *text :
         {"Reading flow direction raster <", "Flow direction format taken to be TauDEM's",
          "Number of cells: 1635100", "Blocks of 2x2 cells with crossing diagonal flows",
          "Total elapsed time", "rounds of chain value exchange"}) {
        size_t count = 0;
        for (size_t at = run.err.find(text); at != std::string::npos;
             at = run.err.find(text, at + 1))
            count++;
        EXPECT_EQ(count, 1u) << text << " in:\n" << run.err;
    }
}

// The check of "auto" against a turn of its encoding counts every block of
// 2 x 2 cells once, those across the block borders included: the same
// counts and warnings as uflen at every rank count, on a grid in TauDEM's
// encoding (advised), on paths that bend at every border (power2 and its
// turn both fit or not) and on a plane of parallel flow (both fit).
TEST_F(MpiAgainstUflen, TurnCheckSaysWhatUflenSays) {
    scratch_directory dir;
    std::vector<long> plane(static_cast<size_t>(9 * 12), 8);
    const std::string grids[] = {UFLEN_FIXTURES "/logan_d8_taudem.tif",
                                 write_grid(inputs, "zigzag", 41, 30, zigzag_grid(41, 30)),
                                 write_grid(inputs, "spiral", 37, 29, spiral_grid(37, 29)),
                                 write_grid(inputs, "plane", 9, 12, plane)};
    auto turn_lines = [](const std::string &err) {
        std::vector<std::string> lines;
        for (const std::string &line : lines_of(err))
            if (line.find("diagonal flows") != std::string::npos)
                lines.push_back(line);
        return lines;
    };
    for (const std::string &input : grids) {
        SCOPED_TRACE(input);
        const std::vector<std::string> arguments = {"input=" + input, "output=" + dir.file("o.tif"),
                                                    "--verbose", "--overwrite", "nprocs=2"};
        const run_result reference = run_binary(arguments);
        ASSERT_EQ(reference.status, 0) << reference.err;
        const std::vector<std::string> expected = turn_lines(reference.err);
        ASSERT_FALSE(expected.empty()) << reference.err;
        for (const int ranks : rank_counts) {
            const run_result run = run_mpi(ranks, arguments);
            ASSERT_EQ(run.status, 0) << ranks << " ranks: " << run.err;
            EXPECT_EQ(turn_lines(run.err), expected) << ranks << " ranks";
        }
    }
}

TEST_F(MpiAgainstUflen, RefusalsPrintedOnceWithoutOutput) {
    scratch_directory dir;
    const std::string input = write_grid(dir, "in", 6, 5, random_grid(6, 5, 9));
    const struct {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {{"format=custom"}, "Custom format requires <encoding>"},
        {{"format=sideways"}, "sideways"},
        {{"format=custom", "encoding=1,2,3"}, "Invalid direction encoding"},
    };
    for (const auto &refusal : cases) {
        std::vector<std::string> arguments = {"input=" + input, "output=" + dir.file("out.tif")};
        arguments.insert(arguments.end(), refusal.arguments.begin(), refusal.arguments.end());
        const run_result run = run_mpi(3, arguments);
        EXPECT_NE(run.status, 0);
        const size_t first = run.err.find(refusal.message);
        EXPECT_NE(first, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(refusal.message, first + 1), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir.file("out.tif")));
    }
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"in.asc"});
}

// 10^6 x 10^6 cells described in a few bytes: their output and the ranks'
// finished rows cannot fit beside the output, which is said once, before
// any scan of the input, and nothing is left.
TEST_F(MpiAgainstUflen, FilesThatCannotFitOnTheDiskAreRefusedBeforeAnyWork) {
    scratch_directory dir;
    std::FILE *vrt = std::fopen(dir.file("huge.vrt").c_str(), "w");
    ASSERT_NE(vrt, nullptr);
    std::fputs("<VRTDataset rasterXSize=\"1000000\" rasterYSize=\"1000000\">\n"
               "  <GeoTransform>0, 1, 0, 1000000, 0, -1</GeoTransform>\n"
               "  <VRTRasterBand dataType=\"Byte\" band=\"1\"/>\n"
               "</VRTDataset>\n",
               vrt);
    std::fclose(vrt);
    const run_result run =
        run_mpi(2, {"input=" + dir.file("huge.vrt"), "output=" + dir.file("out.tif")});
    EXPECT_NE(run.status, 0);
    const std::string message = "whose files need at least 6000000000000 bytes of disk beside <";
    const size_t first = run.err.find(message);
    EXPECT_NE(first, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(message, first + 1), std::string::npos) << run.err;
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"huge.vrt"});
}

// A tile that cannot be decoded in the last rank's rows: that rank fails,
// every rank ends, and nothing is left at the output's name or beside it,
// neither of a single GeoTIFF nor of a VRT over the ranks' parts.
TEST_F(MpiAgainstUflen, FailureOnOneRankEndsAllWithoutOutput) {
    scratch_directory dir;
    const std::string input = dir.file("in.tif");
    write_geotiff(input, 64, 32, GDT_Byte, [](int r, int c) { return codes[(r * 7 + c) % 8]; },
                  {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "COMPRESS=DEFLATE"});
    {
        GDALAllRegister();
        GDALDataset *dataset = GDALDataset::Open(input.c_str(), GDAL_OF_RASTER);
        ASSERT_NE(dataset, nullptr);
        const char *offset = dataset->GetRasterBand(1)->GetMetadataItem("BLOCK_OFFSET_0_3", "TIFF");
        ASSERT_NE(offset, nullptr);
        const long at = std::atol(offset);
        GDALClose(dataset);
        FILE *file = std::fopen(input.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        std::fseek(file, at, SEEK_SET);
        const char garbage[8] = {'\x55', '\x55', '\x55', '\x55', '\x55', '\x55', '\x55', '\x55'};
        std::fwrite(garbage, 1, sizeof garbage, file);
        std::fclose(file);
    }
    for (const char *output : {"out.tif", "out.vrt"}) {
        SCOPED_TRACE(output);
        const run_result run = run_mpi(4, {"input=" + input, "output=" + dir.file(output)});
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find("ERROR: Unable to read rows"), std::string::npos) << run.err;
        EXPECT_EQ(dir.listing(), std::vector<std::string>{"in.tif"});
    }
}

// The processes whose parent is `parent` that are stopped (by a signal).
std::vector<pid_t> stopped_children(pid_t parent) {
    std::vector<pid_t> stopped;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = file_bytes(entry.path().string() + "/stat");
        const size_t end_of_name = stat.rfind(')');
        if (end_of_name == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + end_of_name + 1, " %c %ld", &state, &ppid) == 2 &&
            ppid == parent && state == 'T')
            stopped.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return stopped;
}

// Starts uflen-mpi on `ranks` ranks of one thread, in `directory` from
// `input` to `output` on tiles, with the `extra` arguments, each rank
// stopping itself at the toolkit's pause point `stage`; standard error goes
// to `err`.
pid_t start_paused_mpi(int ranks, const std::string &stage, const std::string &directory,
                       const scratch_directory &run_files, const std::string &err,
                       const std::string &input = "in.tif", const std::string &output = "out.tif",
                       const std::vector<std::string> &extra = {}) {
    std::vector<std::string> command = {find_mpiexec(),
                                        "--oversubscribe",
                                        "--bind-to",
                                        "none",
                                        "-n",
                                        std::to_string(ranks),
                                        UFLEN_MPI_BINARY,
                                        "input=" + input,
                                        "output=" + output,
                                        "memory=4",
                                        "nprocs=1"};
    command.insert(command.end(), extra.begin(), extra.end());
    std::vector<std::string> environment = mpi_environment(run_files);
    environment.push_back("KORVANE_PAUSE_AT=" + stage);
    return start_command(command, directory, environment, err);
}

// The input rewritten in place while the ranks stop before pass 3 reads it
// again: the run is refused and leaves nothing but the inputs.
TEST_F(MpiAgainstUflen, InputRewrittenBetweenItsReadsIsRefused) {
    scratch_directory logs;
    scratch_directory dir;
    write_random_directions(dir.file("in.tif"), 1200);
    write_random_directions(dir.file("other.tif"), 1300);
    const std::string err = logs.file("stderr.txt");
    const scratch_directory run_files;
    const pid_t child = start_paused_mpi(2, "reread", dir.file(""), run_files, err);
    ASSERT_GT(child, 0);
    int stops = 0;
    int status = -1;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
        int raw = 0;
        if (waitpid(child, &raw, WNOHANG) == child) {
            status = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
            break;
        }
        for (const pid_t rank : stopped_children(child)) {
            if (stops++ == 0)
                fs::copy_file(dir.file("other.tif"), dir.file("in.tif"),
                              fs::copy_options::overwrite_existing);
            kill(rank, SIGCONT);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (status < 0) {
        kill(child, SIGKILL);
        wait_for(child);
    }
    EXPECT_GT(status, 0) << file_bytes(err);
    EXPECT_GE(stops, 1) << file_bytes(err);
    EXPECT_NE(file_bytes(err).find("ERROR: Raster <in.tif> changed while it was read"),
              std::string::npos)
        << file_bytes(err);
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"in.tif", "other.tif"})) << file_bytes(err);
}

// SIGTERM to mpiexec, which hands it to every rank, while rank 0 writes
// (slowly: the slowest DEFLATE on one thread): the run fails and leaves
// nothing beside the input, neither the output's private directory (rank 0
// removes it) nor a scratch file (the other ranks' have no name).
// SIGTERM to the rank that writes while it is stopped at the toolkit's
// pause point, its output created and no row written yet.
TEST_F(MpiAgainstUflen, InterruptedRunLeavesNothingBehind) {
    scratch_directory logs;
    scratch_directory dir;
    write_random_directions(dir.file("in.tif"), 1000);
    const std::string err = logs.file("stderr.txt");
    const scratch_directory run_files;
    const pid_t child = start_paused_mpi(3, "write", dir.file(""), run_files, err);
    ASSERT_GT(child, 0);
    pid_t stopped = 0;
    const auto start = std::chrono::steady_clock::now();
    while (stopped == 0 && kill(child, 0) == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
        const std::vector<pid_t> ranks = stopped_children(child);
        stopped = ranks.empty() ? 0 : ranks.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The signal waits in the stopped rank and is taken as it goes on,
    // before it writes a row.
    if (stopped != 0) {
        kill(stopped, SIGTERM);
        kill(stopped, SIGCONT);
    } else {
        kill(child, SIGTERM);
    }
    const int status = wait_for(child);
    ASSERT_NE(stopped, 0) << "no rank stopped at the output, status " << status << ": "
                          << file_bytes(err);
    EXPECT_NE(status, 0) << file_bytes(err);
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"in.tif"}) << file_bytes(err);
}

// The MPI rank of a process that mpiexec started, from its environment; -1
// where it has none.
int mpi_rank_of(pid_t process) {
    const std::string environment = file_bytes("/proc/" + std::to_string(process) + "/environ");
    const std::string key = "OMPI_COMM_WORLD_RANK=";
    for (size_t at = 0; at < environment.size(); at = environment.find('\0', at) + 1) {
        if (environment.compare(at, key.size(), key) == 0)
            return std::atoi(environment.c_str() + at + key.size());
        if (environment.find('\0', at) == std::string::npos)
            break;
    }
    return -1;
}

// The entries of a snapshot but those inside a hidden directory of the
// top level (a run's private directory, until its commit).
tree_snapshot visible_entries(const tree_snapshot &tree) {
    tree_snapshot visible;
    for (const auto &[path, content] : tree)
        if (path.rfind('.', 0) != 0)
            visible.emplace(path, content);
    return visible;
}

// A directory with in.tif and out.vrt, a VRT written from it over the parts
// of 3 ranks: the earlier output that the runs below would replace.
class MpiVrtOutput : public MpiAgainstUflen {
  protected:
    void SetUp() override {
        MpiAgainstUflen::SetUp();
        if (IsSkipped())
            return;
        write_random_directions(dir.file("in.tif"), 1000);
        const run_result earlier =
            run_mpi(3, {"input=" + dir.file("in.tif"), "output=" + dir.file("out.vrt"), "nprocs=1",
                        "memory=4"});
        ASSERT_EQ(earlier.status, 0) << earlier.err;
        earlier_parts = vrt_sources(dir.file("out.vrt"));
        ASSERT_EQ(earlier_parts.size(), 3u);
        earlier_cells = cell_bits(dir.file("out.vrt"));
    }
    // Expects out.vrt and its parts as the earlier run left them, and nothing
    // else changed.
    void expect_earlier_output_whole(const tree_snapshot &before, const std::string &err) {
        expect_only_outputs_changed(before, snapshot(dir.file("")), {});
        EXPECT_EQ(cell_bits(dir.file("out.vrt")), earlier_cells) << err;
    }
    scratch_directory dir;
    std::vector<std::string> earlier_parts;
    std::vector<uint32_t> earlier_cells;
};

// What the check before any work refuses of a VRT output, said once by rank
// 0: the earlier output and everything beside it stay as they were.
TEST_F(MpiVrtOutput, RefusalsLeaveTheEarlierOutputWhole) {
    std::filesystem::create_directory(dir.file("folder.vrt"));
    const std::string in = "input=" + dir.file("in.tif");
    const std::string out = "output=" + dir.file("out.vrt");
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        std::string message;
    } cases[] = {
        {{in, out}, {}, "out.vrt> already exists; use --overwrite to replace it"},
        {{in, out, "--overwrite"},
         {"KORVANE_CREATE_OPTIONS=COMPRESS=JPEG"},
         "COMPRESS=JPEG would change the values of cells"},
        {{in, "output=" + dir.file("folder.vrt")}, {}, "a directory of that name exists"},
        // The earlier output's part that the commit would remove is read.
        {{"input=" + dir.file(earlier_parts[1]), out, "--overwrite"},
         {},
         "a file of the input raster <"},
    };
    const tree_snapshot before = snapshot(dir.file(""));
    for (const auto &refusal : cases) {
        SCOPED_TRACE(refusal.message);
        const run_result run = run_mpi(3, refusal.arguments, refusal.environment);
        EXPECT_NE(run.status, 0);
        const size_t first = run.err.find(refusal.message);
        EXPECT_NE(first, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(refusal.message, first + 1), std::string::npos) << run.err;
        expect_earlier_output_whole(before, run.err);
    }
}

// An earlier VRT output on a small file system (room for the checks' trials
// of every rank) that the new parts do not fit: the writes of the parts fail, the run fails, and
// the earlier output and the file system are as they were.
TEST_F(MpiAgainstUflen, FullDiskLeavesTheEarlierVrtWhole) {
    scratch_directory dir;
    fs::create_directory(dir.file("small"));
    if (geteuid() != 0 || mount("tmpfs", dir.file("small").c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root): " << std::strerror(errno);
    write_small_input(dir.file("tiny.tif"));
    write_random_directions(dir.file("in.tif"), 1400);
    const run_result earlier =
        run_mpi(3, {"input=" + dir.file("tiny.tif"), "output=" + dir.file("small/out.vrt")});
    const tree_snapshot before = snapshot(dir.file("small"));
    const run_result run =
        run_mpi(3,
                {"input=" + dir.file("in.tif"), "output=" + dir.file("small/out.vrt"), "nprocs=1",
                 "--overwrite"},
                {"KORVANE_CREATE_OPTIONS=COMPRESS=NONE"});
    const tree_snapshot after = snapshot(dir.file("small"));
    const std::vector<uint32_t> cells = cell_bits(dir.file("small/out.vrt"));
    umount(dir.file("small").c_str());
    ASSERT_EQ(earlier.status, 0) << earlier.err;
    EXPECT_NE(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("ERROR: Unable to write rows"), std::string::npos) << run.err;
    expect_only_outputs_changed(before, after, {});
    EXPECT_EQ(cells.size(), 20u);
}

// SIGTERM to one rank of a run that would replace out.vrt, while it is
// stopped at the toolkit's pause point: every rank at "write", its part
// created and no row in it (rank 0, whose private directory holds every
// part, or another), or rank 0 at "commit", every part and the VRT written.
// The run fails and out.vrt with its parts is as it was, nothing beside it.
TEST_F(MpiVrtOutput, InterruptedRunLeavesTheEarlierOutputWhole) {
    const struct {
        const char *stage;
        size_t stopping; // ranks that stop there
        int victim;
    } cases[] = {{"write", 3, 0}, {"write", 3, 2}, {"commit", 1, 0}};
    const tree_snapshot before = snapshot(dir.file(""));
    for (const auto &interruption : cases) {
        SCOPED_TRACE(std::string(interruption.stage) + ", rank " +
                     std::to_string(interruption.victim));
        scratch_directory logs;
        const std::string err = logs.file("stderr.txt");
        const scratch_directory run_files;
        const pid_t child = start_paused_mpi(3, interruption.stage, dir.file(""), run_files, err,
                                             "in.tif", "out.vrt", {"--overwrite"});
        ASSERT_GT(child, 0);
        std::vector<pid_t> stopped;
        const auto start = std::chrono::steady_clock::now();
        while (stopped.size() < interruption.stopping && kill(child, 0) == 0 &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            stopped = stopped_children(child);
        }
        pid_t victim = 0;
        for (const pid_t rank : stopped)
            if (mpi_rank_of(rank) == interruption.victim)
                victim = rank;
        // The signal waits in the stopped rank and is taken as it goes on.
        if (victim != 0)
            kill(victim, SIGTERM);
        for (const pid_t rank : stopped)
            kill(rank, SIGCONT);
        if (victim == 0)
            kill(child, SIGTERM);
        const int status = wait_for(child);
        ASSERT_NE(victim, 0) << stopped.size() << " ranks stopped, status " << status << ": "
                             << file_bytes(err);
        EXPECT_NE(status, 0) << file_bytes(err);
        expect_earlier_output_whole(before, file_bytes(err));
    }
}

// A run that replaces out.vrt, stopped at its commit: out.vrt and its parts
// are still the earlier ones, whole; once it goes on, out.vrt holds the new
// cells over new parts, and the earlier parts are gone.
TEST_F(MpiVrtOutput, ReplacedOutputIsWholeUntilTheCommit) {
    write_random_directions(dir.file("other.tif"), 900);
    const run_result reference =
        run_binary({"input=" + dir.file("other.tif"), "output=" + inputs.file("reference.tif")});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const tree_snapshot before = snapshot(dir.file(""));
    scratch_directory logs;
    const std::string err = logs.file("stderr.txt");
    const scratch_directory run_files;
    const pid_t child = start_paused_mpi(3, "commit", dir.file(""), run_files, err, "other.tif",
                                         "out.vrt", {"--overwrite"});
    ASSERT_GT(child, 0);
    std::vector<pid_t> stopped;
    const auto start = std::chrono::steady_clock::now();
    while (stopped.empty() && kill(child, 0) == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stopped = stopped_children(child);
    }
    if (!stopped.empty()) {
        expect_only_outputs_changed(visible_entries(before),
                                    visible_entries(snapshot(dir.file(""))), {});
        EXPECT_EQ(cell_bits(dir.file("out.vrt")), earlier_cells);
    }
    for (const pid_t rank : stopped)
        kill(rank, SIGCONT);
    const int status = wait_for(child);
    ASSERT_FALSE(stopped.empty()) << "no rank stopped at the commit: " << file_bytes(err);
    ASSERT_EQ(status, 0) << file_bytes(err);
    EXPECT_EQ(cell_bits(dir.file("out.vrt")), cell_bits(inputs.file("reference.tif")));
    expect_vrt_with_parts(dir, "out");
    for (const std::string &part : earlier_parts)
        EXPECT_FALSE(fs::exists(dir.file(part))) << part;
}

} // namespace
