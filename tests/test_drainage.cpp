// The drainage generator: deterministic from the seed at every thread count,
// canonical codes only, every path leaves the grid without cycles, and the
// network is long and branching like a real one. Then generate_fdir: the
// file it writes holds that grid, its encoding, nodata, georeferencing and
// creation options, and bad arguments fail cleanly.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <omp.h>

#include "drainage.h"
#include "run_binary.h"

namespace {

//                                    E  SE   S  SW   W  NW   N  NE
constexpr std::array<int32_t, 8> dr{0, 1, 1, 1, 0, -1, -1, -1};
constexpr std::array<int32_t, 8> dc{1, 1, 0, -1, -1, -1, 0, 1};

// Index of a canonical code in the tables above, or -1.
int code_index(uint8_t code) {
    for (int k = 0; k < 8; ++k)
        if (code == (1u << k))
            return k;
    return -1;
}

// What a deliberately simple walk over the grid finds.
struct network {
    bool canonical = true;
    bool cycle = false;
    bool edge_cells_leave = true;           // exactly the edge cells step off the grid
    int64_t longest_path = 0;               // cells on the longest path to the edge
    int64_t confluences = 0;                // cells with two or more inflows
    int64_t largest_basin = 0;              // cells that leave the grid through one cell
    std::array<int64_t, 8> per_direction{}; // cells of each code, E to NE
};

network walk(const std::vector<uint8_t> &grid, int32_t rows, int32_t cols) {
    network result;
    const int64_t n = int64_t{rows} * cols;
    constexpr int64_t off_grid = -1;
    std::vector<int64_t> next(static_cast<size_t>(n));
    std::vector<int32_t> inflows(static_cast<size_t>(n), 0);
    for (int64_t i = 0; i < n; ++i) {
        const int k = code_index(grid[static_cast<size_t>(i)]);
        if (k < 0) {
            result.canonical = false;
            return result;
        }
        ++result.per_direction[static_cast<size_t>(k)];
        const auto r = static_cast<int32_t>(i / cols);
        const auto c = static_cast<int32_t>(i % cols);
        const int32_t nr = r + dr[static_cast<size_t>(k)];
        const int32_t nc = c + dc[static_cast<size_t>(k)];
        const bool leaves = nr < 0 || nc < 0 || nr >= rows || nc >= cols;
        const bool edge = r == 0 || c == 0 || r == rows - 1 || c == cols - 1;
        if (leaves != edge)
            result.edge_cells_leave = false;
        next[static_cast<size_t>(i)] = leaves ? off_grid : int64_t{nr} * cols + nc;
        if (!leaves)
            ++inflows[static_cast<size_t>(next[static_cast<size_t>(i)])];
    }
    result.confluences =
        std::count_if(inflows.begin(), inflows.end(), [](int32_t v) { return v >= 2; });

    // Depth and outlet of every cell, by following each path until it leaves
    // the grid or meets a cell already known; a cell met again on the same
    // path is a cycle.
    constexpr int64_t unknown = 0, on_path = -1;
    std::vector<int64_t> depth(static_cast<size_t>(n), unknown);
    std::vector<int64_t> outlet(static_cast<size_t>(n), 0);
    std::vector<int64_t> path;
    for (int64_t start = 0; start < n; ++start) {
        path.clear();
        int64_t i = start;
        while (i != off_grid && depth[static_cast<size_t>(i)] == unknown) {
            depth[static_cast<size_t>(i)] = on_path;
            path.push_back(i);
            i = next[static_cast<size_t>(i)];
        }
        if (i != off_grid && depth[static_cast<size_t>(i)] == on_path) {
            result.cycle = true;
            return result;
        }
        int64_t d = i == off_grid ? 0 : depth[static_cast<size_t>(i)];
        int64_t o = i == off_grid ? path.back() : outlet[static_cast<size_t>(i)];
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            depth[static_cast<size_t>(*it)] = ++d;
            outlet[static_cast<size_t>(*it)] = o;
        }
    }
    result.longest_path = *std::max_element(depth.begin(), depth.end());
    std::vector<int64_t> basin(static_cast<size_t>(n), 0);
    for (const int64_t o : outlet)
        ++basin[static_cast<size_t>(o)];
    result.largest_basin = *std::max_element(basin.begin(), basin.end());
    return result;
}

TEST(Drainage, SameSeedSameGridAtEveryThreadCount) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const std::vector<uint8_t> one = generate_drainage(211, 157, 42);
    omp_set_num_threads(7);
    const std::vector<uint8_t> seven = generate_drainage(211, 157, 42);
    omp_set_num_threads(saved);
    const std::vector<uint8_t> again = generate_drainage(211, 157, 42);
    ASSERT_EQ(one.size(), size_t{211} * 157);
    EXPECT_EQ(one, seven);
    EXPECT_EQ(one, again);
}

TEST(Drainage, DifferentSeedsDifferentGrids) {
    const std::vector<uint8_t> a = generate_drainage(200, 300, 1);
    const std::vector<uint8_t> b = generate_drainage(200, 300, 2);
    ASSERT_EQ(a.size(), b.size());
    size_t differ = 0;
    for (size_t i = 0; i < a.size(); ++i)
        differ += a[i] != b[i] ? 1 : 0;
    // Not a shifted copy or a few changed cells: most of the grid differs.
    EXPECT_GT(differ, a.size() / 2);
}

// Every shape, down to single rows, columns and cells: one canonical code
// per cell, every path leaves the grid, and only from an edge cell.
TEST(Drainage, EveryShapeDrainsOffTheEdge) {
    const std::array<std::array<int32_t, 2>, 8> shapes{
        {{1, 1}, {1, 9}, {9, 1}, {2, 2}, {2, 7}, {3, 3}, {17, 64}, {300, 500}}};
    for (const auto &[rows, cols] : shapes) {
        for (const uint64_t seed : {0ULL, 5ULL, 0xfedcba9876543210ULL}) {
            SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols) + ", seed " +
                         std::to_string(seed));
            const std::vector<uint8_t> grid = generate_drainage(rows, cols, seed);
            ASSERT_EQ(grid.size(), static_cast<size_t>(rows) * static_cast<size_t>(cols));
            const network net = walk(grid, rows, cols);
            ASSERT_TRUE(net.canonical);
            EXPECT_FALSE(net.cycle);
            EXPECT_TRUE(net.edge_cells_leave);
        }
    }
}

// Long paths that gather into large basins, many confluences, and every
// direction in use as on real terrain: not parallel lines, tiny basins, or
// a network that favours diagonals.
TEST(Drainage, NetworkIsLongAndBranching) {
    constexpr int32_t rows = 300, cols = 500;
    constexpr int64_t cells = int64_t{rows} * cols;
    for (const uint64_t seed : {1ULL, 2ULL, 3ULL, 12345ULL}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const network net = walk(generate_drainage(rows, cols, seed), rows, cols);
        ASSERT_TRUE(net.canonical);
        ASSERT_FALSE(net.cycle);
        EXPECT_GT(net.longest_path, rows);
        EXPECT_GT(net.confluences, cells / 5);
        EXPECT_GT(net.largest_basin, cells / 10);
        for (const int64_t count : net.per_direction) {
            EXPECT_GT(count, cells / 20);
            EXPECT_LT(count, cells / 4);
        }
    }
}

// ------------------------------------------------------------ generate_fdir

// A fresh directory for one test's files, removed with everything in it.
class scratch_directory {
  public:
    scratch_directory() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "generate-fdir-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~scratch_directory() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    bool ok() const { return !path_.empty(); }
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(path_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    std::filesystem::path path_;
};

run_result generate(const std::vector<std::string> &arguments) {
    std::vector<std::string> command{GENERATE_FDIR_BINARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command);
}

struct raster_file {
    int32_t rows = 0;
    int32_t cols = 0;
    GDALDataType type = GDT_Unknown;
    bool has_nodata = false;
    double nodata = 0.0;
    int block_x = 0;
    int block_y = 0;
    std::string compression;
    std::array<double, 6> transform{};
    std::string authority; // of the coordinate system, e.g. EPSG:32646
    bool projected = false;
    std::vector<int32_t> cells;
};

// Everything the tests check, read back through GDAL; rows 0 when it fails.
raster_file read_raster(const std::string &name) {
    GDALAllRegister();
    raster_file f;
    GDALDataset *d = GDALDataset::Open(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
    if (d == nullptr)
        return f;
    GDALRasterBand *band = d->GetRasterBand(1);
    int has = 0;
    const int32_t rows = d->GetRasterYSize(), cols = d->GetRasterXSize();
    f.cells.resize(static_cast<size_t>(rows) * static_cast<size_t>(cols));
    if (band == nullptr || d->GetGeoTransform(f.transform.data()) != CE_None ||
        band->RasterIO(GF_Read, 0, 0, cols, rows, f.cells.data(), cols, rows, GDT_Int32, 0, 0,
                       nullptr) != CE_None) {
        GDALClose(GDALDataset::ToHandle(d));
        return f;
    }
    f.rows = rows;
    f.cols = cols;
    f.type = band->GetRasterDataType();
    f.nodata = band->GetNoDataValue(&has);
    f.has_nodata = has != 0;
    band->GetBlockSize(&f.block_x, &f.block_y);
    if (const char *c = d->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"))
        f.compression = c;
    if (const OGRSpatialReference *srs = d->GetSpatialRef()) {
        f.projected = srs->IsProjected() != 0;
        const char *name_of = srs->GetAuthorityName(nullptr);
        const char *code = srs->GetAuthorityCode(nullptr);
        if (name_of != nullptr && code != nullptr)
            f.authority = std::string(name_of) + ":" + code;
    }
    GDALClose(GDALDataset::ToHandle(d));
    return f;
}

void expect_layout(const raster_file &f, int32_t rows, int32_t cols) {
    EXPECT_EQ(f.rows, rows);
    EXPECT_EQ(f.cols, cols);
    EXPECT_EQ(f.block_x, 256);
    EXPECT_EQ(f.block_y, 256);
    EXPECT_EQ(f.compression, "DEFLATE");
    EXPECT_TRUE(f.projected);
    EXPECT_EQ(f.authority, "EPSG:32646");
    EXPECT_EQ(f.transform[1], 30.0);
    EXPECT_EQ(f.transform[5], -30.0);
    EXPECT_EQ(f.transform[2], 0.0);
    EXPECT_EQ(f.transform[4], 0.0);
}

TEST(GenerateFdir, PowerTwoFileHoldsTheGeneratedGrid) {
    scratch_directory dir;
    ASSERT_TRUE(dir.ok());
    constexpr int32_t rows = 300, cols = 410;
    const run_result run = generate({"--rows", "300", "--cols", "410", "--seed", "11", "--encoding",
                                     "power2", dir.file("fdir.tif")});
    ASSERT_EQ(run.status, 0) << run.err;
    // Only the renamed output remains: no temporary file is left behind.
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"fdir.tif"});

    const raster_file f = read_raster(dir.file("fdir.tif"));
    ASSERT_EQ(f.rows, rows);
    expect_layout(f, rows, cols);
    EXPECT_EQ(f.type, GDT_Byte);
    EXPECT_TRUE(f.has_nodata);
    EXPECT_EQ(f.nodata, 255.0);
    const std::vector<uint8_t> grid = generate_drainage(rows, cols, 11);
    ASSERT_EQ(f.cells.size(), grid.size());
    for (size_t i = 0; i < grid.size(); ++i)
        ASSERT_EQ(f.cells[i], grid[i]) << "cell " << i;
}

TEST(GenerateFdir, TaudemFileWithNodataMask) {
    scratch_directory dir;
    ASSERT_TRUE(dir.ok());
    constexpr int32_t rows = 333, cols = 280;
    const std::vector<std::string> arguments{"--rows",     "333",    "--cols",
                                             "280",        "--seed", "4",
                                             "--encoding", "taudem", "--nodata-fraction",
                                             "0.25"};
    std::vector<std::string> first = arguments, second = arguments;
    first.push_back(dir.file("a.tif"));
    second.push_back(dir.file("b.tif"));
    const run_result run = generate(first);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(generate(second).status, 0);

    const raster_file f = read_raster(dir.file("a.tif"));
    ASSERT_EQ(f.rows, rows);
    expect_layout(f, rows, cols);
    EXPECT_EQ(f.type, GDT_Int16);
    EXPECT_TRUE(f.has_nodata);
    EXPECT_EQ(f.nodata, -32768.0);
    EXPECT_EQ(read_raster(dir.file("b.tif")).cells, f.cells);

    // TauDEM codes of E, SE, S, SW, W, NW, N, NE.
    constexpr std::array<int32_t, 8> taudem{1, 8, 7, 6, 5, 4, 3, 2};
    const std::vector<uint8_t> grid = generate_drainage(rows, cols, 4);
    ASSERT_EQ(f.cells.size(), grid.size());
    size_t nulls = 0;
    for (size_t i = 0; i < grid.size(); ++i) {
        if (f.cells[i] == -32768) {
            ++nulls;
            continue;
        }
        ASSERT_EQ(f.cells[i], taudem[static_cast<size_t>(code_index(grid[i]))]) << "cell " << i;
    }
    EXPECT_NEAR(static_cast<double>(nulls) / static_cast<double>(grid.size()), 0.25, 0.01);
}

TEST(GenerateFdir, BadArgumentsFailWithAMessage) {
    scratch_directory dir;
    ASSERT_TRUE(dir.ok());
    const std::string out = dir.file("x.tif");
    struct bad_case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::vector<bad_case> cases{
        {{"--cols", "5", "--seed", "1", "--encoding", "power2", out}, "--rows is required"},
        {{"--rows", "0", "--cols", "5", "--seed", "1", "--encoding", "power2", out},
         "--rows: expected an integer"},
        {{"--rows", "5", "--cols", "5x", "--seed", "1", "--encoding", "power2", out},
         "--cols: expected an integer"},
        {{"--rows", "5", "--cols", "5", "--seed", "1", "--encoding", "d8", out},
         "--encoding: expected power2 or taudem"},
        {{"--rows", "5", "--cols", "5", "--seed", "1", "--encoding", "power2", "--nodata-fraction",
          "1", out},
         "--nodata-fraction: expected a number in [0, 1)"},
        {{"--rows", "5", "--cols", "5", "--seed", "1", "--encoding", "power2"},
         "the output name is required"},
        {{"--rows", "5", "--cols", "5", "--seed", "1", "--encoding", "power2", "--size", "3", out},
         "unknown option --size"},
        {{"--rows", "5", "--cols", "5", "--seed", "1", "--encoding", "power2",
          dir.file("none/x.tif")},
         "cannot create " + dir.file("none/x.tif")},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.message);
        const run_result run = generate(c.arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("generate_fdir: " + c.message), std::string::npos) << run.err;
    }
    EXPECT_TRUE(dir.listing().empty());
}

} // namespace
