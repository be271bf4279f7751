// The count of crossing diagonal flows behind the check of "auto" against a
// turn of its encoding, on hand-drawn grids of the reader's values: each
// crossing pattern in each reading, none on steepest descent of any
// surface, the same counts for every thread count and for rows counted in
// blocks, and the rule that decides between the readings at its thresholds.
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <omp.h>

#include <gtest/gtest.h>

#include "encoding_turns.h"

namespace {

// Direction indices E, SE, S, SW, W, NW, N, NE; the input values of each
// encoding in that order, and the grid value the reader makes of a value.
enum direction : int { E, SE, S, SW, W, NW, N, NE, none };

struct encoding {
    const char *name;
    const char *settled; // the format that auto settles for it
    int values[8];
    turn_reading reading; // the reading in which its directions are true
};

float reader_value(const char *settled, int value) {
    const double magnitude = std::fabs(static_cast<double>(value));
    return static_cast<float>(std::string(settled) == "45degree" ? std::pow(2.0, 8.0 - magnitude)
                                                                 : magnitude);
}

// clang-format off
const encoding encodings[] = {
    {"45degree", "45degree", {8, 7, 6, 5, 4, 3, 2, 1}, settled_reading},
    {"taudem", "45degree", {1, 8, 7, 6, 5, 4, 3, 2}, turned_reading},
    {"saga", "45degree", {2, 3, 4, 5, 6, 7, 0, 1}, mirrored_reading},
    {"power2", "power2", {1, 2, 4, 8, 16, 32, 64, 128}, settled_reading},
    {"whitebox", "power2", {2, 4, 8, 16, 32, 64, 128, 1}, turned_reading},
};
// clang-format on

// A grid of rows x cols directions in one encoding, as the reader stores
// it; `none` is a null cell (0.0).
struct test_grid {
    std::vector<float> cells;
    raster_map map{};

    test_grid(int rows, int cols, const std::vector<int> &directions, const encoding &enc)
        : cells(directions.size()) {
        for (size_t i = 0; i < directions.size(); i++)
            cells[i] =
                directions[i] == none ? 0.0f : reader_value(enc.settled, enc.values[directions[i]]);
        map = {1, 4, rows, cols, cells.data(), 0.0, 1.0, 1.0};
    }
    turn_counts count(const char *format) const {
        return count_encoding_turns(map, {0, map.rows}, format);
    }
};

TEST(EncodingTurns, EveryCrossingPatternInEveryReading) {
    // 2 x 2 blocks: top-left, top-right, bottom-left, bottom-right.
    struct pattern {
        const char *name;
        std::vector<int> block;
        uint64_t crossings;
    };
    const pattern patterns[] = {
        {"top-left SE, top-right SW", {SE, SW, none, none}, 1},
        {"top-left SE, bottom-left NE", {SE, none, NE, none}, 1},
        {"bottom-right NW, top-right SW", {none, SW, none, NW}, 1},
        {"bottom-right NW, bottom-left NE", {none, none, NE, NW}, 1},
        {"all four", {SE, SW, NE, NW}, 1},
        {"one diagonal both ways", {SE, none, none, NW}, 0},
        {"parallel diagonals", {SE, S, E, SE}, 0},
        {"diagonals away from the block", {NW, NE, SW, SE}, 0},
        {"right-angle bends", {E, S, N, W}, 0},
    };
    for (const encoding &enc : encodings)
        for (const pattern &p : patterns) {
            SCOPED_TRACE(std::string(enc.name) + ": " + p.name);
            const turn_counts counts = test_grid(2, 2, p.block, enc).count(enc.settled);
            EXPECT_EQ(counts.crossings[enc.reading], p.crossings);
        }
}

TEST(EncodingTurns, SagaValuesAsTheReaderStoresThem) {
    // SAGA's N (0) is 256.0 under 45degree, a cell that the check counts;
    // its outlet -1 is read by its magnitude, 1, SAGA's NE, which crosses
    // the top-left cell's SE here (where steepest descent never puts an
    // outlet: it would have a lower neighbour).
    const encoding &saga = encodings[2];
    test_grid grid(2, 3, {SE, N, S, none, N, W}, saga);
    grid.cells[3] = reader_value("45degree", -1);
    const turn_counts counts = grid.count("45degree");
    EXPECT_EQ(counts.crossings[mirrored_reading], 1u);
    EXPECT_EQ(counts.zero_cells, 2u);
    EXPECT_EQ(counts.east_cells, 0u);
    EXPECT_EQ(counts.non_null_cells, 6u);
}

TEST(EncodingTurns, CellCountsOfTheRowsCounted) {
    const encoding &by45 = encodings[0];
    test_grid grid(2, 3, {E, E, none, N, none, E}, by45);
    grid.cells[4] = 256.0f; // a 45degree 0
    const turn_counts counts = grid.count("45degree");
    EXPECT_EQ(counts.non_null_cells, 5u);
    EXPECT_EQ(counts.east_cells, 3u);
    EXPECT_EQ(counts.zero_cells, 1u);
    // Other encodings settled by auto have no turn to check.
    const turn_counts degree = grid.count("degree");
    EXPECT_EQ(degree.non_null_cells, 0u);
    EXPECT_EQ(decide_encoding_turn("degree", counts), turn_verdict::unchecked);
}

// D8 steepest descent on heights: the neighbour of the largest drop per
// unit of distance, none (null) where no neighbour is lower.
std::vector<int> steepest_descent(int rows, int cols, const std::vector<double> &heights) {
    const int drow[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    const int dcol[8] = {1, 1, 0, -1, -1, -1, 0, 1};
    std::vector<int> directions(heights.size(), none);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            double best = 0.0;
            for (int d = 0; d < 8; d++) {
                const int nr = r + drow[d], nc = c + dcol[d];
                if (nr < 0 || nr >= rows || nc < 0 || nc >= cols)
                    continue;
                const double drop = (heights[static_cast<size_t>(r) * cols + c] -
                                     heights[static_cast<size_t>(nr) * cols + nc]) /
                                    (d % 2 == 0 ? 1.0 : std::sqrt(2.0));
                if (drop > best) {
                    best = drop;
                    directions[static_cast<size_t>(r) * cols + c] = d;
                }
            }
        }
    return directions;
}

TEST(EncodingTurns, NoneOnSteepestDescentOfAnySurface) {
    const int rows = 60, cols = 70;
    for (uint32_t seed = 1; seed <= 20; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> height(0.0, 100.0);
        std::vector<double> heights(static_cast<size_t>(rows) * cols);
        for (double &h : heights)
            h = height(random); // as rough as a surface gets
        const std::vector<int> directions = steepest_descent(rows, cols, heights);
        for (const encoding &enc : encodings) {
            const turn_counts counts = test_grid(rows, cols, directions, enc).count(enc.settled);
            EXPECT_EQ(counts.crossings[enc.reading], 0u) << enc.name;
            // Turned by one step, the right-angle bends become crossings,
            // many of them; mirrored, only a few cross.
            const turn_reading other =
                enc.reading == settled_reading ? turned_reading : settled_reading;
            const uint64_t least =
                enc.reading == mirrored_reading ? 1 : counts.non_null_cells / 100;
            EXPECT_GE(counts.crossings[other], least) << enc.name;
        }
    }
}

// Random directions (nulls and 256.0 among them) have crossings in every
// reading, which makes them a good test of sums.
test_grid random_grid(int rows, int cols, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<int> directions(static_cast<size_t>(rows) * cols);
    for (int &d : directions)
        d = static_cast<int>(random() % 9);
    test_grid grid(rows, cols, directions, encodings[0]);
    for (float &cell : grid.cells)
        if (random() % 10 == 0)
            cell = 256.0f;
    return grid;
}

void expect_same_counts(const turn_counts &a, const turn_counts &b) {
    EXPECT_EQ(a.non_null_cells, b.non_null_cells);
    EXPECT_EQ(a.east_cells, b.east_cells);
    EXPECT_EQ(a.zero_cells, b.zero_cells);
    for (int r = 0; r < turn_readings; r++)
        EXPECT_EQ(a.crossings[r], b.crossings[r]) << "reading " << r;
}

TEST(EncodingTurns, SameCountsForEveryThreadCount) {
    const test_grid grid = random_grid(301, 257, 5);
    const int all = omp_get_num_procs();
    omp_set_num_threads(1);
    const turn_counts one = grid.count("45degree");
    EXPECT_GT(one.crossings[settled_reading], 0u);
    EXPECT_GT(one.crossings[mirrored_reading], 0u);
    for (const int threads : {3, all}) {
        omp_set_num_threads(threads);
        SCOPED_TRACE(threads);
        expect_same_counts(grid.count("45degree"), one);
    }
    omp_set_num_threads(all);
}

// The grid split into blocks of rows, each block with the row below it (its
// ring), each counting the cells of its own rows and the blocks of 2 x 2
// cells whose top row is one of them.
TEST(EncodingTurns, BlocksOfRowsWithTheirRingsSumToTheWholeGrid) {
    const int rows = 40, cols = 23;
    const test_grid grid = random_grid(rows, cols, 9);
    const turn_counts whole = grid.count("45degree");
    for (const std::vector<int> &borders : {std::vector<int>{0, 40}, std::vector<int>{0, 1, 40},
                                            std::vector<int>{0, 13, 27, 39, 40}}) {
        turn_counts sum;
        for (size_t b = 0; b + 1 < borders.size(); b++) {
            const int first = borders[b], end = borders[b + 1];
            const int ring = end < rows ? 1 : 0;
            raster_map block = grid.map;
            block.cells = grid.map.cells + static_cast<size_t>(first) * cols;
            block.rows = end - first + ring;
            const turn_counts part = count_encoding_turns(block, {0, end - first}, "45degree");
            sum.non_null_cells += part.non_null_cells;
            sum.east_cells += part.east_cells;
            sum.zero_cells += part.zero_cells;
            for (int r = 0; r < turn_readings; r++)
                sum.crossings[r] += part.crossings[r];
        }
        expect_same_counts(sum, whole);
    }
}

// As uflen-mpi counts on a grid of ranks: rectangles of rows and columns,
// each counting the cells of its own columns of its rows and the blocks
// whose top-left cell is one of them, with the ring column on the right.
TEST(EncodingTurns, RectanglesOfColumnsSumToTheWholeGrid) {
    const int rows = 40, cols = 23;
    const test_grid grid = random_grid(rows, cols, 10);
    const turn_counts whole = grid.count("45degree");
    for (const std::vector<int> &borders :
         {std::vector<int>{0, 23}, std::vector<int>{0, 1, 23}, std::vector<int>{0, 7, 8, 22, 23}}) {
        turn_counts sum;
        for (const row_span rows_of_part : {row_span{0, 17}, row_span{17, 40}})
            for (size_t b = 0; b + 1 < borders.size(); b++) {
                const turn_counts part = count_encoding_turns(
                    grid.map, rows_of_part, {borders[b], borders[b + 1]}, "45degree");
                sum.non_null_cells += part.non_null_cells;
                sum.east_cells += part.east_cells;
                sum.zero_cells += part.zero_cells;
                for (int r = 0; r < turn_readings; r++)
                    sum.crossings[r] += part.crossings[r];
            }
        expect_same_counts(sum, whole);
    }
}

TEST(EncodingTurns, RuleAtItsThresholds) {
    struct rule_case {
        const char *name;
        const char *format;
        uint64_t non_null, settled, turned, mirrored, east, zero;
        turn_verdict verdict;
    };
    using v = turn_verdict;
    // clang-format off
    const rule_case cases[] = {
        {"settled wins at 1 per 1000 and 10", "45degree", 10000, 0, 10, 5, 9, 0, v::settled},
        {"9 in all is too few", "45degree", 10000, 0, 9, 5, 9, 0, v::undecided},
        {"below 1 per 1000", "45degree", 20000, 0, 19, 5, 9, 0, v::undecided},
        {"at 1 per 1000", "45degree", 20000, 0, 20, 5, 9, 0, v::settled},
        {"turned wins", "45degree", 20000, 20, 0, 5, 9, 0, v::turned},
        {"a hundredth of the other's", "45degree", 20000, 1, 100, 5, 9, 0, v::settled},
        {"more than a hundredth", "45degree", 20000, 2, 199, 5, 9, 0, v::undecided},
        {"turned with a hundredth", "power2", 20000, 500, 5, 0, 9, 0, v::turned},
        {"both without a crossing", "power2", 5, 0, 0, 0, 1, 0, v::undecided},
        {"power2 turned", "power2", 20000, 300, 0, 0, 9, 0, v::turned},
        {"SAGA at 10 zeros per 1000", "45degree", 20000, 7, 70, 0, 0, 200, v::mirrored},
        {"SAGA with 9 zeros in all", "45degree", 900, 7, 70, 0, 0, 9, v::undecided},
        {"SAGA below 10 per 1000", "45degree", 20000, 7, 70, 0, 0, 199, v::undecided},
        {"SAGA with an 8", "45degree", 20000, 7, 70, 0, 1, 2000, v::undecided},
        {"SAGA with a crossing", "45degree", 20000, 0, 70, 1, 0, 2000, v::settled},
        {"SAGA before the turn", "45degree", 20000, 0, 0, 0, 0, 2000, v::mirrored},
        {"SAGA with a hundredth", "45degree", 20000, 200, 0, 2, 0, 2000, v::mirrored},
        {"SAGA with more", "45degree", 20000, 199, 0, 2, 0, 2000, v::turned},
        {"no mirror for power2", "power2", 20000, 0, 70, 0, 0, 2000, v::settled},
        {"no cells", "45degree", 0, 0, 0, 0, 0, 0, v::unchecked},
        {"degree", "degree", 20000, 20, 0, 0, 0, 0, v::unchecked},
    };
    // clang-format on
    for (const rule_case &c : cases) {
        turn_counts counts;
        counts.non_null_cells = c.non_null;
        counts.crossings[settled_reading] = c.settled;
        counts.crossings[turned_reading] = c.turned;
        counts.crossings[mirrored_reading] = c.mirrored;
        counts.east_cells = c.east;
        counts.zero_cells = c.zero;
        EXPECT_EQ(decide_encoding_turn(c.format, counts), c.verdict) << c.name;
    }
}

} // namespace
