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
    int64_t tile_crossings = 0;             // most tile borders one path crosses
};

// `tile`, when not 0, is the edge of the tiles whose borders are counted.
network walk(const std::vector<uint8_t> &grid, int32_t rows, int32_t cols, int32_t tile = 0) {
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
    std::vector<int64_t> crossings(static_cast<size_t>(n), 0);
    auto tile_of = [&](int64_t i) {
        return tile == 0 ? 0 : (i / cols / tile) * cols + (i % cols) / tile;
    };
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
        int64_t x = i == off_grid ? 0 : crossings[static_cast<size_t>(i)];
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            x += i != off_grid && tile_of(*it) != tile_of(i) ? 1 : 0;
            i = *it;
            depth[static_cast<size_t>(i)] = ++d;
            outlet[static_cast<size_t>(i)] = o;
            crossings[static_cast<size_t>(i)] = x;
            result.tile_crossings = std::max(result.tile_crossings, x);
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

// ----------------------------------------------------------- tiled drainage

struct tiled_shape {
    int32_t rows;
    int32_t cols;
    int32_t tile;
};

// Tiles of one cell, thin strips of tiles, partial tiles at the south and
// east, a grid inside one tile (of the largest size too), and grids of many
// whole tiles.
constexpr std::array<tiled_shape, 14> tiled_shapes{{{1, 1, 1},
                                                    {5, 7, INT32_MAX},
                                                    {2, 2, 1},
                                                    {37, 53, 1},
                                                    {3, 3, 2},
                                                    {20, 30, 2},
                                                    {33, 47, 5},
                                                    {1, 50, 4},
                                                    {50, 1, 4},
                                                    {200, 150, 1000},
                                                    {130, 131, 64},
                                                    {640, 512, 64},
                                                    {700, 900, 64},
                                                    {700, 900, 100}}};

std::string describe(const tiled_shape &shape, uint64_t seed) {
    return std::to_string(shape.rows) + " x " + std::to_string(shape.cols) + " in tiles of " +
           std::to_string(shape.tile) + ", seed " + std::to_string(seed);
}

// Every path of every cell followed to its end: none cycles, each ends by
// stepping off the grid, and exactly the edge cells step off it.
TEST(TiledDrainage, EveryPathEndsAtTheGridEdge) {
    for (const tiled_shape &shape : tiled_shapes) {
        for (const uint64_t seed : {1ULL, 7ULL, 0xfedcba9876543210ULL}) {
            SCOPED_TRACE(describe(shape, seed));
            const std::vector<uint8_t> grid =
                generate_drainage_tiled(shape.rows, shape.cols, seed, shape.tile);
            ASSERT_EQ(grid.size(),
                      static_cast<size_t>(shape.rows) * static_cast<size_t>(shape.cols));
            const network net = walk(grid, shape.rows, shape.cols);
            ASSERT_TRUE(net.canonical);
            EXPECT_FALSE(net.cycle);
            EXPECT_TRUE(net.edge_cells_leave);
        }
    }
}

// Every step from a tile to another crosses a side into the tile across,
// never diagonally past a corner into a third; the tiles' flow has no
// cycle (a tile's cells drain into tiles that never drain back); and every
// tile off the grid's edge has a way out.
TEST(TiledDrainage, TilesDrainAcrossSidesWithoutCycles) {
    for (const tiled_shape &shape : tiled_shapes) {
        const auto [rows, cols, tile] = shape;
        SCOPED_TRACE(describe(shape, 3));
        const std::vector<uint8_t> grid = generate_drainage_tiled(rows, cols, 3, tile);
        const auto tile_rows = static_cast<int32_t>((int64_t{rows} + tile - 1) / tile);
        const auto tile_cols = static_cast<int32_t>((int64_t{cols} + tile - 1) / tile);
        const auto tiles = static_cast<size_t>(tile_rows) * static_cast<size_t>(tile_cols);
        // Per tile, the bits of the sides E, S, W, N its cells step over.
        std::vector<uint8_t> over(tiles, 0);
        for (int32_t r = 0; r < rows; ++r) {
            for (int32_t c = 0; c < cols; ++c) {
                const int k = code_index(grid[static_cast<size_t>(r) * cols + c]);
                ASSERT_GE(k, 0);
                const int32_t nr = r + dr[static_cast<size_t>(k)];
                const int32_t nc = c + dc[static_cast<size_t>(k)];
                const int32_t tr = r / tile, tc = c / tile;
                if (nr < 0 || nc < 0 || nr >= rows || nc >= cols ||
                    (nr / tile == tr && nc / tile == tc))
                    continue;
                const int32_t down = nr / tile - tr, right = nc / tile - tc;
                ASSERT_EQ(std::abs(down) + std::abs(right), 1)
                    << "cell " << r << ", " << c << " steps past a tile's corner";
                const int side = right == 1 ? 0 : down == 1 ? 1 : right == -1 ? 2 : 3;
                over[static_cast<size_t>(tr) * tile_cols + tc] |= static_cast<uint8_t>(1u << side);
            }
        }
        // The tiles' graph, peeled from the tiles nothing drains into.
        constexpr std::array<int32_t, 4> side_dr{0, 1, 0, -1}, side_dc{1, 0, -1, 0};
        auto downstream = [&](size_t t, int side) {
            return (static_cast<int32_t>(t) / tile_cols + side_dr[static_cast<size_t>(side)]) *
                       tile_cols +
                   static_cast<int32_t>(t) % tile_cols + side_dc[static_cast<size_t>(side)];
        };
        std::vector<int32_t> inflows(tiles, 0);
        for (size_t t = 0; t < tiles; ++t)
            for (int side = 0; side < 4; ++side)
                if ((over[t] & (1u << side)) != 0)
                    ++inflows[static_cast<size_t>(downstream(t, side))];
        std::vector<size_t> ready;
        for (size_t t = 0; t < tiles; ++t)
            if (inflows[t] == 0)
                ready.push_back(t);
        size_t peeled = 0;
        while (!ready.empty()) {
            const size_t t = ready.back();
            ready.pop_back();
            ++peeled;
            for (int side = 0; side < 4; ++side)
                if ((over[t] & (1u << side)) != 0 &&
                    --inflows[static_cast<size_t>(downstream(t, side))] == 0)
                    ready.push_back(static_cast<size_t>(downstream(t, side)));
        }
        EXPECT_EQ(peeled, tiles) << "the tiles' flow has a cycle";
        for (int32_t tr = 1; tr + 1 < tile_rows; ++tr)
            for (int32_t tc = 1; tc + 1 < tile_cols; ++tc)
                EXPECT_NE(over[static_cast<size_t>(tr) * tile_cols + tc], 0)
                    << "inner tile " << tr << ", " << tc << " has no way out";
    }
}

// Rivers run across many tiles and gather into large basins, with many
// confluences and every direction in use: the tiles are not drained as
// isolated squares, and their seams add no lines of parallel flow.
TEST(TiledDrainage, RiversCrossManyTiles) {
    constexpr int32_t rows = 700, cols = 900;
    constexpr int64_t cells = int64_t{rows} * cols;
    for (const int32_t tile : {64, 100}) {
        for (const uint64_t seed : {1ULL, 2ULL, 3ULL, 12345ULL}) {
            SCOPED_TRACE("tiles of " + std::to_string(tile) + ", seed " + std::to_string(seed));
            const network net =
                walk(generate_drainage_tiled(rows, cols, seed, tile), rows, cols, tile);
            ASSERT_TRUE(net.canonical);
            ASSERT_FALSE(net.cycle);
            EXPECT_GT(net.longest_path, rows);
            EXPECT_GE(net.tile_crossings, 6);
            EXPECT_GT(net.confluences, cells / 5);
            EXPECT_GT(net.largest_basin, cells / 50);
            for (const int64_t count : net.per_direction) {
                EXPECT_GT(count, cells / 20);
                EXPECT_LT(count, cells / 4);
            }
        }
    }
}

TEST(TiledDrainage, SameSeedSameGridAtEveryThreadCount) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const std::vector<uint8_t> one = generate_drainage_tiled(300, 500, 42, 64);
    omp_set_num_threads(7);
    const std::vector<uint8_t> seven = generate_drainage_tiled(300, 500, 42, 64);
    omp_set_num_threads(saved);
    const std::vector<uint8_t> again = generate_drainage_tiled(300, 500, 42, 64);
    const std::vector<uint8_t> other = generate_drainage_tiled(300, 500, 43, 64);
    ASSERT_EQ(one.size(), size_t{300} * 500);
    EXPECT_EQ(one, seven);
    EXPECT_EQ(one, again);
    size_t differ = 0;
    for (size_t i = 0; i < one.size(); ++i)
        differ += one[i] != other[i] ? 1 : 0;
    EXPECT_GT(differ, one.size() / 2);
}

// A band made alone is the same as that band of the whole grid: nothing
// carries over from one band to the next.
TEST(TiledDrainage, BandsAreIndependent) {
    constexpr int32_t rows = 300, cols = 500, tile = 64;
    const std::vector<uint8_t> whole = generate_drainage_tiled(rows, cols, 9, tile);
    const drainage_tiles tiles(rows, cols, 9, tile);
    ASSERT_EQ(tiles.band_count(), 5);
    for (const int32_t b : {4, 1}) {
        SCOPED_TRACE("band " + std::to_string(b));
        const int32_t height = tiles.band_rows(b);
        EXPECT_EQ(height, b == 4 ? rows - 4 * tile : tile);
        std::vector<uint8_t> band(static_cast<size_t>(height) * cols);
        tiles.band(b, band.data());
        const auto first = whole.begin() + static_cast<ptrdiff_t>(b) * tile * cols;
        EXPECT_TRUE(std::equal(band.begin(), band.end(), first));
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

// Tiled, the file holds the tiled grid, with the same layout and the same
// nodata mask as a grid drained whole; bands of 64 and 100 rows do not fill
// the file's 256-row strips, so strips gather rows from several bands.
TEST(GenerateFdir, TiledFileHoldsTheTiledGrid) {
    scratch_directory dir;
    ASSERT_TRUE(dir.ok());
    constexpr int32_t rows = 700, cols = 900;
    struct tiled_case {
        std::string encoding;
        std::string tile;
        std::string nodata_fraction;
    };
    const std::vector<tiled_case> cases{{"power2", "64", "0"}, {"taudem", "100", "0.25"}};
    // TauDEM codes of E, SE, S, SW, W, NW, N, NE.
    constexpr std::array<int32_t, 8> taudem{1, 8, 7, 6, 5, 4, 3, 2};
    for (const tiled_case &c : cases) {
        SCOPED_TRACE(c.encoding + ", tiles of " + c.tile);
        const std::string tiled = dir.file("tiled-" + c.encoding + ".tif");
        const std::string whole = dir.file("whole-" + c.encoding + ".tif");
        std::vector<std::string> arguments{"--rows",
                                           "700",
                                           "--cols",
                                           "900",
                                           "--seed",
                                           "21",
                                           "--encoding",
                                           c.encoding,
                                           "--nodata-fraction",
                                           c.nodata_fraction};
        std::vector<std::string> whole_arguments = arguments;
        whole_arguments.push_back(whole);
        arguments.insert(arguments.end(), {"--tile-size", c.tile, tiled});
        const run_result run = generate(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(generate(whole_arguments).status, 0);

        const raster_file f = read_raster(tiled);
        const raster_file w = read_raster(whole);
        ASSERT_EQ(f.rows, rows);
        ASSERT_EQ(w.rows, rows);
        expect_layout(f, rows, cols);
        EXPECT_EQ(f.type, w.type);
        EXPECT_EQ(f.nodata, w.nodata);
        const std::vector<uint8_t> grid =
            generate_drainage_tiled(rows, cols, 21, std::stoi(c.tile));
        ASSERT_EQ(f.cells.size(), grid.size());
        for (size_t i = 0; i < grid.size(); ++i) {
            ASSERT_EQ(f.cells[i] == f.nodata, w.cells[i] == w.nodata) << "cell " << i;
            if (f.cells[i] == f.nodata)
                continue;
            const int32_t code =
                c.encoding == "power2" ? grid[i] : taudem[static_cast<size_t>(code_index(grid[i]))];
            ASSERT_EQ(f.cells[i], code) << "cell " << i;
        }
    }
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
        {{"--rows", "5", "--cols", "5", "--seed", "1", "--encoding", "power2", "--tile-size", "0",
          out},
         "--tile-size: expected an integer"},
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
