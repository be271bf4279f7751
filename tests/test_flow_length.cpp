// Tests of the flow length engine: hand-drawn grids with known lengths,
// randomized grids compared bit for bit with a deliberately simple reference
// at several thread counts, and malformed cell values that must not lead the
// engine outside the grid.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <latch>
#include <limits>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "drainage.h"
#include "flow_length.h"
#include "random_grids.h"
#include "reference_engine.h"

namespace {

// The toolkit's integer null as a double: the marker the reader leaves.
constexpr double reader_null = -2147483648.0;

uint32_t bits_of(float value) { return std::bit_cast<uint32_t>(value); }

// Runs the engine on a copy of `cells` with `threads` threads and returns the
// result; checks the null marker the engine leaves behind. With `row_steps`
// (three per row) the engine takes its steps from that table.
std::vector<float> run_engine(int32_t rows, int32_t cols, std::vector<float> cells, double x_res,
                              double y_res, int threads, double null_value = reader_null,
                              const std::vector<float> *row_steps = nullptr) {
    raster_map map{};
    map.map_type = 1;
    map.cell_size = sizeof(float);
    map.rows = rows;
    map.cols = cols;
    map.cells = cells.data();
    map.null_value = null_value;
    map.x_res = x_res;
    map.y_res = y_res;
    omp_set_num_threads(threads);
    if (row_steps != nullptr)
        uflen_leastmem(map, row_steps->data());
    else
        uflen_leastmem(map);
    EXPECT_EQ(map.null_value, -1.0);
    EXPECT_EQ(map.rows, rows);
    EXPECT_EQ(map.cols, cols);
    EXPECT_EQ(map.cells, cells.data());
    return cells;
}

// The thread counts every comparison runs at.
std::vector<int> thread_counts() {
    std::vector<int> counts = {1, 2, 3, 8};
    const int all = omp_get_num_procs();
    if (std::find(counts.begin(), counts.end(), all) == counts.end())
        counts.push_back(all);
    return counts;
}

// Expected values, formed in the engine's arithmetic: resolved values carry
// an offset of 1 until the end, unresolved ones are the packed state less 1.
float step_ortho(double x_res, double y_res) { return static_cast<float>((y_res + x_res) / 2.0); }

float step_diagonal(double x_res, double y_res) {
    return static_cast<float>(std::sqrt(x_res * x_res + y_res * y_res));
}

float unresolved(double raw, int mask) { return static_cast<float>(-raw - mask / 256.0) - 1.0f; }

enum : int { E = 1, SE = 2, S = 4, SW = 8, W = 16, NW = 32, N = 64, NE = 128, NUL = 0 };

const float d30 = step_diagonal(30, 30);

struct grid_case {
    const char *name;
    int32_t rows;
    int32_t cols;
    double x_res;
    double y_res;
    std::vector<float> cells;
    std::vector<float> expected;
};

void PrintTo(const grid_case &c, std::ostream *out) { *out << c.name; }

// clang-format off
const grid_case grid_cases[] = {
    {"row_east", 1, 3, 10, 10, {E, E, E}, {0, 10, 20}},
    {"column_south_mean_step", 3, 1, 10, 20, {S, S, S}, {0, 15, 30}},
    {"two_into_one_by_swap", 2, 2, 30, 30, {E, E, NE, NUL}, {0, (1 + d30) - 1, 0, -1}},
    {"seven_into_centre", 3, 3, 30, 30,
     {SE, S, SW, E, S, W, NE, S, NW},
     {0, 0, 0, 0, (1 + d30) - 1, 0, 0, ((1 + d30) + 30.0f) - 1, 0}},
    {"cycle_below_centre", 3, 3, 30, 30,
     {SE, S, SW, E, S, W, NE, N, NW},
     {0, 0, 0, 0, -5.99609375f, 0, 0, -65.25f, 0}},
    {"cycle_pair_packed", 1, 2, 10, 10, {E, W}, {unresolved(E, E), unresolved(W, W)}},
    {"code_byte_zero_blocked", 1, 3, 10, 10, {E, 256, NUL}, {0, -257.0625f, -1}},
    {"code_byte_zero_source", 1, 3, 10, 10, {256, E, NUL}, {0, 0, -1}},
    {"non_canonical_outlet", 1, 3, 10, 10, {E, 9, E}, {0, 10, 0}},
    {"code_257_reads_as_east", 1, 2, 10, 10, {257, E}, {0, 10}},
    {"into_null", 1, 4, 10, 10, {E, E, NUL, W}, {0, 10, -1, 0}},
    {"all_null", 2, 3, 10, 10, {NUL, NUL, NUL, NUL, NUL, NUL}, {-1, -1, -1, -1, -1, -1}},
    {"single_cell", 1, 1, 10, 10, {N}, {0}},
    {"single_null_cell", 1, 1, 10, 10, {NUL}, {-1}},
    {"unequal_resolutions", 2, 3, 10, 20,
     // (0,0) drains E into (0,1), which drains S into (1,1) and on off the
     // grid; (1,2) drains N into a null cell.
     {E, S, NUL, NUL, SE, N},
     {0, step_ortho(10, 20), -1, -1, (1 + step_ortho(10, 20) + step_ortho(10, 20)) - 1, 0}},
    {"unequal_resolutions_diagonal", 2, 2, 10, 20, {SE, NUL, NUL, N},
     {0, -1, -1, (1 + step_diagonal(10, 20)) - 1}},
    {"equal_sums_from_both_sides", 1, 3, 10, 10, {E, N, W}, {0, 10, 0}},
};
// clang-format on

class WorkedExample : public testing::TestWithParam<grid_case> {};

TEST_P(WorkedExample, GivesTheExpectedLengthsAtEveryThreadCount) {
    const grid_case &c = GetParam();
    ASSERT_EQ(c.cells.size(), static_cast<size_t>(c.rows) * c.cols);
    ASSERT_EQ(c.expected.size(), c.cells.size());
    for (int threads : thread_counts()) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const std::vector<float> result =
            run_engine(c.rows, c.cols, c.cells, c.x_res, c.y_res, threads);
        for (size_t i = 0; i < result.size(); i++)
            EXPECT_EQ(bits_of(result[i]), bits_of(c.expected[i]))
                << "cell " << i << ": " << result[i] << " expected " << c.expected[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, WorkedExample, testing::ValuesIn(grid_cases),
                         [](const testing::TestParamInfo<grid_case> &param) {
                             return std::string(param.param.name);
                         });

TEST(StepLengths, AreTheMeanAndTheDiagonalInSinglePrecision) {
    EXPECT_EQ(step_ortho(30, 30), 30.0f);
    EXPECT_EQ(d30, 42.426407f);
    EXPECT_EQ(step_ortho(10, 20), 15.0f);
    EXPECT_EQ(step_diagonal(10, 20), 22.36068f);
    // Exchanging the resolutions changes nothing.
    const std::vector<float> cells = {SE, S, SW, E, S, W, NE, S, NW};
    const std::vector<float> a = run_engine(3, 3, cells, 10, 20, 1);
    const std::vector<float> b = run_engine(3, 3, cells, 20, 10, 1);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
}

struct grid_shape {
    int32_t rows;
    int32_t cols;
};

void expect_engine_matches_reference(int32_t rows, int32_t cols, const std::vector<float> &cells,
                                     double x_res, double y_res, const std::vector<int> &counts) {
    const std::vector<float> expected = reference_lengths(rows, cols, cells, x_res, y_res);
    for (int threads : counts) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const std::vector<float> result = run_engine(rows, cols, cells, x_res, y_res, threads);
        if (std::memcmp(result.data(), expected.data(), result.size() * sizeof(float)) == 0)
            continue;
        size_t i = 0;
        while (bits_of(result[i]) == bits_of(expected[i]))
            i++;
        ADD_FAILURE() << "first difference at row " << i / static_cast<size_t>(cols) << " column "
                      << i % static_cast<size_t>(cols) << ": " << result[i] << " expected "
                      << expected[i];
    }
}

// clang-format off
const grid_shape random_shapes[] = {
    {1, 1}, {1, 2}, {2, 1}, {1, 17}, {23, 1}, {2, 2}, {3, 3}, {5, 7},
    {16, 16}, {31, 64}, {100, 3}, {3, 100}, {128, 257}, {400, 500}, {600, 480},
};
// clang-format on

// Two grids of every shape from `make_cells`, with seeds counted up from
// `first_seed` and the resolutions that `resolutions` gives for the first
// and the second, each compared with the reference at every thread count.
template <typename make_cells_t, typename resolutions_t>
void compare_shapes_with_reference(uint64_t first_seed, make_cells_t make_cells,
                                   resolutions_t resolutions) {
    uint64_t seed = first_seed;
    for (const grid_shape &shape : random_shapes)
        for (int k = 0; k < 2; k++) {
            seed++;
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(shape.rows) +
                         " x " + std::to_string(shape.cols));
            std::mt19937_64 rng(seed);
            const std::vector<float> cells = make_cells(shape.rows, shape.cols, rng);
            const auto [x_res, y_res] = resolutions(k);
            expect_engine_matches_reference(shape.rows, shape.cols, cells, x_res, y_res,
                                            thread_counts());
        }
}

TEST(RandomGrids, MatchTheReferenceBitForBitAtEveryThreadCount) {
    compare_shapes_with_reference(1000, random_codes, [](int k) {
        return std::pair{10.0 + k, 20.0 - k};
    });
}

TEST(DrainageGrids, MatchTheReferenceBitForBitAtEveryThreadCount) {
    compare_shapes_with_reference(2000, drainage_codes, [](int k) {
        return std::pair{30.0, 30.0 + k};
    });
}

// Many grids at many thread counts, more than there are processors among
// them: a race in the resolving writes would show as a difference.
TEST(Stress, ManyGridsAtManyThreadCountsMatchTheReference) {
    std::vector<int> counts;
    for (int threads = 1; threads <= 2 * omp_get_num_procs(); threads += 3)
        counts.push_back(threads);
    std::mt19937_64 shapes(77);
    std::uniform_int_distribution<int32_t> side(1, 300);
    for (uint64_t seed = 3000; seed < 3040; seed++) {
        const int32_t rows = side(shapes), cols = side(shapes);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(rows) + " x " +
                     std::to_string(cols));
        std::mt19937_64 rng(seed);
        const std::vector<float> cells =
            seed % 2 ? drainage_codes(rows, cols, rng) : random_codes(rows, cols, rng);
        expect_engine_matches_reference(rows, cols, cells, 25.0, 25.0, counts);
    }
}

// ---------------------------------------------------------------------------
// Step lengths by row, as on a grid of longitude and latitude.

TEST(RowSteps, HandDrawnGridsTakeEachStepFromItsPairOfRows) {
    // Row r: east-west, then north-south and diagonal to row r + 1.
    const std::vector<float> steps = with_unused_last_entries({10, 11, 15, 20, 21, 25, 30, 31, 35});
    struct row_case {
        std::vector<float> cells;
        std::vector<float> expected;
    };
    // clang-format off
    const row_case cases[] = {
        // Seven into the centre, which drains south: the largest way in is
        // a diagonal from the last row (25), then the step south (21).
        {{SE, S, SW, E, S, W, NE, S, NW}, {0, 0, 0, 0, 25, 0, 0, 46, 0}},
        // The same draining north: the step north is the first pair's (11).
        {{SE, N, SW, E, N, W, NE, N, NW}, {0, 36, 0, 0, 25, 0, 0, 0, 0}},
        // East along each row, and down the last column: 20 + 21 beats 30 + 30.
        {{E, E, S, E, E, S, E, E, E}, {0, 10, 20, 0, 20, 40, 0, 30, 61}},
        // Diagonals north-east and south-west between the same rows.
        {{NUL, NUL, E, NUL, NE, NUL, NE, NUL, NW}, {-1, -1, 40, -1, 25, -1, 0, -1, 0}},
    };
    // clang-format on
    for (const row_case &c : cases)
        for (int threads : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            EXPECT_EQ(run_engine(3, 3, c.cells, 1, 1, threads, reader_null, &steps), c.expected);
        }
}

TEST(RowSteps, TheSameStepsInEveryRowGiveTheBitsOfTheResolutions) {
    std::mt19937_64 rng(5000);
    for (const grid_shape &shape : {grid_shape{1, 9}, grid_shape{37, 41}, grid_shape{300, 200}}) {
        SCOPED_TRACE(std::to_string(shape.rows) + " x " + std::to_string(shape.cols));
        const std::vector<float> cells = drainage_codes(shape.rows, shape.cols, rng);
        const std::vector<float> steps = uniform_row_steps(shape.rows, 30.0, 25.0);
        for (int threads : thread_counts()) {
            const std::vector<float> by_resolutions =
                run_engine(shape.rows, shape.cols, cells, 30.0, 25.0, threads);
            const std::vector<float> by_table =
                run_engine(shape.rows, shape.cols, cells, 30.0, 25.0, threads, reader_null, &steps);
            EXPECT_EQ(0, std::memcmp(by_resolutions.data(), by_table.data(),
                                     by_table.size() * sizeof(float)))
                << "threads " << threads;
        }
    }
}

// Steps of a grid of 3 arc-second cells whose rows reach from 89 degrees
// down to 60, roughly as on a sphere: the east-west step shrinks with the
// cosine of the latitude.
std::vector<float> latitude_row_steps(int32_t rows) {
    std::vector<float> steps;
    for (int32_t r = 0; r < rows; r++) {
        const double latitude = 89.0 - 29.0 * r / rows;
        const double east_west = 92.6 * std::cos(latitude * 3.14159265358979 / 180.0);
        const double north_south = 92.6;
        steps.insert(steps.end(), {static_cast<float>(east_west), static_cast<float>(north_south),
                                   static_cast<float>(std::hypot(east_west, north_south))});
    }
    return with_unused_last_entries(steps);
}

TEST(RowSteps, GridsMatchTheReferenceBitForBitAtEveryThreadCount) {
    uint64_t seed = 6000;
    for (const grid_shape &shape : random_shapes)
        for (int k = 0; k < 2; k++) {
            seed++;
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(shape.rows) +
                         " x " + std::to_string(shape.cols));
            std::mt19937_64 rng(seed);
            const std::vector<float> cells = k == 0 ? random_codes(shape.rows, shape.cols, rng)
                                                    : drainage_codes(shape.rows, shape.cols, rng);
            const std::vector<float> steps =
                k == 0 ? random_row_steps(shape.rows, rng) : latitude_row_steps(shape.rows);
            const std::vector<float> expected =
                reference_lengths(shape.rows, shape.cols, cells, steps);
            for (int threads : thread_counts()) {
                const std::vector<float> result =
                    run_engine(shape.rows, shape.cols, cells, 1, 1, threads, reader_null, &steps);
                if (std::memcmp(result.data(), expected.data(), result.size() * sizeof(float)) == 0)
                    continue;
                size_t i = 0;
                while (bits_of(result[i]) == bits_of(expected[i]))
                    i++;
                ADD_FAILURE() << "threads " << threads << ": first difference at row "
                              << i / static_cast<size_t>(shape.cols) << " column "
                              << i % static_cast<size_t>(shape.cols) << ": " << result[i]
                              << " expected " << expected[i];
            }
        }
}

// ---------------------------------------------------------------------------
// Malformed values: every value that is not a whole number from 1 to 65535
// (nor 0.0, null) is read as the one value without direction, so the grid
// gives the bits it gives with that value in its place, at every thread
// count; the engine stays inside the grid, finishes, and leaves the null
// cells and the marker as usual. Run under the sanitizers, these also show
// that no conversion is undefined.

// clang-format off
const float malformed_values[] = {
    0.5f,
    161.27f,
    1.99f,
    -3.0f,
    -9.0f,
    -0.5f,
    -1.0f,
    65536.0f,
    65537.5f,
    1e9f,
    -1e9f,
    1e12f,
    -1e12f,
    1e30f,
    -1e30f,
    2147483648.0f,
    -2147483648.0f,
    std::numeric_limits<float>::max(),
    -std::numeric_limits<float>::max(),
    std::numeric_limits<float>::denorm_min(),
    -0.0f,
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::quiet_NaN(),
};
// clang-format on

// The cells with every malformed value replaced by the value without
// direction; 0.0 and -0.0 stay null.
std::vector<float> as_read(std::vector<float> cells) {
    for (float &cell : cells)
        if (cell != 0.0f && !is_whole_cell_value(cell))
            cell = no_direction_value;
    return cells;
}

void expect_same_bits(const std::vector<float> &result, const std::vector<float> &expected) {
    ASSERT_EQ(result.size(), expected.size());
    for (size_t i = 0; i < result.size(); i++)
        EXPECT_EQ(bits_of(result[i]), bits_of(expected[i])) << "cell " << i << ": " << result[i];
}

void expect_nulls_kept(const std::vector<float> &cells, const std::vector<float> &result) {
    for (size_t i = 0; i < cells.size(); i++) {
        if (bits_of(cells[i]) == bits_of(0.0f)) {
            EXPECT_EQ(result[i], -1.0f) << "null cell " << i;
        }
    }
}

TEST(MalformedValues, StayInsideTheGridEverywhere) {
    // Every value in every position of a small grid, the edges included,
    // among canonical codes that point into it from every side.
    for (float bad : malformed_values) {
        SCOPED_TRACE("value " + std::to_string(bad));
        for (int32_t rows : {1, 2, 3})
            for (int32_t cols : {1, 2, 3})
                for (int32_t at = 0; at < rows * cols; at++) {
                    std::vector<float> cells(static_cast<size_t>(rows) * cols);
                    for (int32_t i = 0; i < rows * cols; i++)
                        cells[i] = static_cast<float>(1 << (i % 8));
                    cells[at] = bad;
                    if (rows * cols > 2)
                        cells[(at + 1) % (rows * cols)] = 0.0f;
                    const std::vector<float> result = run_engine(rows, cols, cells, 10, 10, 1);
                    expect_nulls_kept(cells, result);
                    expect_same_bits(result, run_engine(rows, cols, as_read(cells), 10, 10, 1));
                    if (bad != 0.0f) {
                        EXPECT_GE(result[at], 0.0f) << "an outlet, at " << at;
                    }
                }
    }
}

TEST(MalformedValues, MixedIntoLargerGridsAtSeveralThreadCounts) {
    std::mt19937_64 rng(4000);
    std::uniform_int_distribution<size_t> pick(0, std::size(malformed_values) - 1);
    for (const grid_shape &shape : {grid_shape{64, 64}, grid_shape{200, 150}}) {
        std::vector<float> cells = drainage_codes(shape.rows, shape.cols, rng);
        std::uniform_int_distribution<size_t> where(0, cells.size() - 1);
        for (size_t k = 0; k < cells.size() / 10; k++)
            cells[where(rng)] = malformed_values[pick(rng)];
        for (int threads : thread_counts()) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const std::vector<float> result =
                run_engine(shape.rows, shape.cols, cells, 10, 10, threads);
            expect_nulls_kept(cells, result);
            expect_same_bits(result, run_engine(shape.rows, shape.cols, as_read(cells), 10, 10, 1));
        }
    }
}

TEST(MalformedValues, ResolutionsAndNullMarkersOutsideTheNormalRange) {
    const std::vector<float> cells = {SE, S, SW, E, S, W, NE, S, NW};
    const double odd[] = {0.0, -30.0, 1e300, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()};
    for (double res : odd) {
        SCOPED_TRACE("resolution " + std::to_string(res));
        run_engine(3, 3, cells, res, 30.0, 2);
    }
    for (double marker : odd) {
        SCOPED_TRACE("null marker " + std::to_string(marker));
        run_engine(3, 3, cells, 30.0, 30.0, 2, marker);
    }
}

TEST(NullMarker, OnlyItsLowEightBitsCount) {
    // A marker whose low eight bits are 0 makes 0.0 the null test value,
    // like the reader's; one whose low bits are 4 makes the cells holding 4
    // null.
    const std::vector<float> cells = {E, E, NUL};
    EXPECT_EQ(run_engine(1, 3, cells, 10, 10, 1, 256.0), (std::vector<float>{0, 10, -1}));
    const std::vector<float> with_four = {S, E, E};
    EXPECT_EQ(run_engine(1, 3, with_four, 10, 10, 1, 260.0), (std::vector<float>{-1, 0, 10}));
}

// ---------------------------------------------------------------------------
// Two computations from two threads of one process: each waits for the
// engine while the other holds it, and each gets the bits it gets alone.

TEST(Computations, FromTwoThreadsEachGetTheirOwnBits) {
    std::mt19937_64 rng(6000);
    const std::vector<float> wide = drainage_codes(600, 900, rng);
    const std::vector<float> tall = drainage_codes(1100, 300, rng);
    const std::vector<float> wide_alone = run_engine(600, 900, wide, 30.0, 30.0, 1);
    const std::vector<float> tall_alone = run_engine(1100, 300, tall, 10.0, 20.0, 1);
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<float> wide_result;
        std::vector<float> tall_result;
        std::latch start(2); // both calls made at once
        std::thread first([&] {
            start.arrive_and_wait();
            wide_result = run_engine(600, 900, wide, 30.0, 30.0, 4);
        });
        std::thread second([&] {
            start.arrive_and_wait();
            tall_result = run_engine(1100, 300, tall, 10.0, 20.0, 3);
        });
        first.join();
        second.join();
        EXPECT_EQ(0, std::memcmp(wide_result.data(), wide_alone.data(), wide.size() * 4));
        EXPECT_EQ(0, std::memcmp(tall_result.data(), tall_alone.data(), tall.size() * 4));
    }
}

} // namespace
