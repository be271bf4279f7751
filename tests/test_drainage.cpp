// The drainage generator: deterministic from the seed at every thread count,
// canonical codes only, every path leaves the grid without cycles, and the
// network is long and branching like a real one.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "drainage.h"

namespace {

//                                    E  SE   S  SW   W  NW   N  NE
constexpr std::array<int32_t, 8> dr{  0,  1,  1,  1,  0, -1, -1, -1};
constexpr std::array<int32_t, 8> dc{  1,  1,  0, -1, -1, -1,  0,  1};

// Index of a canonical code in the tables above, or -1.
int code_index(uint8_t code)
{
    for (int k = 0; k < 8; ++k)
        if (code == (1u << k)) return k;
    return -1;
}

// What a deliberately simple walk over the grid finds.
struct network {
    bool canonical = true;
    bool cycle = false;
    bool edge_cells_leave = true;  // exactly the edge cells step off the grid
    int64_t longest_path = 0;      // cells on the longest path to the edge
    int64_t confluences = 0;       // cells with two or more inflows
    int64_t largest_basin = 0;     // cells that leave the grid through one cell
};

network walk(const std::vector<uint8_t> &grid, int32_t rows, int32_t cols)
{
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
        const auto r = static_cast<int32_t>(i / cols);
        const auto c = static_cast<int32_t>(i % cols);
        const int32_t nr = r + dr[static_cast<size_t>(k)];
        const int32_t nc = c + dc[static_cast<size_t>(k)];
        const bool leaves = nr < 0 || nc < 0 || nr >= rows || nc >= cols;
        const bool edge = r == 0 || c == 0 || r == rows - 1 || c == cols - 1;
        if (leaves != edge) result.edge_cells_leave = false;
        next[static_cast<size_t>(i)] = leaves ? off_grid : int64_t{nr} * cols + nc;
        if (!leaves) ++inflows[static_cast<size_t>(next[static_cast<size_t>(i)])];
    }
    result.confluences = std::count_if(inflows.begin(), inflows.end(), [](int32_t v) { return v >= 2; });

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
    for (const int64_t o : outlet) ++basin[static_cast<size_t>(o)];
    result.largest_basin = *std::max_element(basin.begin(), basin.end());
    return result;
}

TEST(Drainage, SameSeedSameGridAtEveryThreadCount)
{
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

TEST(Drainage, DifferentSeedsDifferentGrids)
{
    const std::vector<uint8_t> a = generate_drainage(200, 300, 1);
    const std::vector<uint8_t> b = generate_drainage(200, 300, 2);
    ASSERT_EQ(a.size(), b.size());
    size_t differ = 0;
    for (size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i] ? 1 : 0;
    // Not a shifted copy or a few changed cells: most of the grid differs.
    EXPECT_GT(differ, a.size() / 2);
}

// Every shape, down to single rows, columns and cells: one canonical code
// per cell, every path leaves the grid, and only from an edge cell.
TEST(Drainage, EveryShapeDrainsOffTheEdge)
{
    const std::array<std::array<int32_t, 2>, 8> shapes{{{1, 1}, {1, 9}, {9, 1}, {2, 2}, {2, 7}, {3, 3},
                                                        {17, 64}, {300, 500}}};
    for (const auto &[rows, cols] : shapes) {
        for (const uint64_t seed : {0ULL, 5ULL, 0xfedcba9876543210ULL}) {
            SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols) + ", seed " + std::to_string(seed));
            const std::vector<uint8_t> grid = generate_drainage(rows, cols, seed);
            ASSERT_EQ(grid.size(), static_cast<size_t>(rows) * static_cast<size_t>(cols));
            const network net = walk(grid, rows, cols);
            ASSERT_TRUE(net.canonical);
            EXPECT_FALSE(net.cycle);
            EXPECT_TRUE(net.edge_cells_leave);
        }
    }
}

// Long paths that gather into large basins, and many confluences: the
// branching network of real terrain, not parallel lines or tiny basins.
TEST(Drainage, NetworkIsLongAndBranching)
{
    constexpr int32_t rows = 300, cols = 500;
    constexpr int64_t cells = int64_t{rows} * cols;
    for (const uint64_t seed : {1ULL, 2ULL, 3ULL, 12345ULL}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const network net = walk(generate_drainage(rows, cols, seed), rows, cols);
        ASSERT_TRUE(net.canonical);
        ASSERT_FALSE(net.cycle);
        EXPECT_GT(net.longest_path, rows);
        EXPECT_GT(net.confluences, cells / 10);
        EXPECT_GT(net.largest_basin, cells / 20);
    }
}

} // namespace
