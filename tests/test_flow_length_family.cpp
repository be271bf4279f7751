// Tests of the weighted upstream and the downstream flow length engines:
// hand-worked grids (a travel time among them), the identity of weights 1
// with the unweighted engine, and random grids with nulls, cycles, null
// weights and streams compared bit for bit with an independent reference at
// several thread counts, and with a walk in double precision.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "downstream_length.h"
#include "flow_length.h"
#include "random_grids.h"
#include "reference_engine.h"

namespace {

constexpr double reader_null = -2147483648.0;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

enum : int { E = 1, SE = 2, S = 4, SW = 8, W = 16, NW = 32, N = 64, NE = 128, NUL = 0 };

// The thread counts of every comparison.
const int thread_counts[] = {1, 3, 16};

raster_map map_of(int32_t rows, int32_t cols, std::vector<float> &cells, double x_res,
                  double y_res) {
    raster_map map{};
    map.map_type = 1;
    map.cell_size = sizeof(float);
    map.rows = rows;
    map.cols = cols;
    map.cells = cells.data();
    map.null_value = reader_null;
    map.x_res = x_res;
    map.y_res = y_res;
    return map;
}

// The upstream engine on a copy of `cells`, weighted where `weights` is not
// empty.
std::vector<float> run_upstream(int32_t rows, int32_t cols, std::vector<float> cells,
                                const std::vector<float> &row_steps,
                                const std::vector<float> &weights, int threads) {
    raster_map map = map_of(rows, cols, cells, 1, 1);
    omp_set_num_threads(threads);
    uflen_leastmem(map, row_steps.data(), weights.empty() ? nullptr : weights.data());
    EXPECT_EQ(map.null_value, -1.0);
    return cells;
}

struct downstream_run {
    std::vector<float> lengths;
    int64_t left_null;
};

// The downstream engine on a copy of `cells`; the stream marks go into the
// run's bytes, which start as garbage where there are none.
downstream_run run_downstream(int32_t rows, int32_t cols, std::vector<float> cells,
                              const downstream_case &inputs, int threads, double x_res = 1,
                              double y_res = 1) {
    raster_map map = map_of(rows, cols, cells, x_res, y_res);
    std::vector<uint8_t> bytes(cells.size(), 0xA5);
    if (!inputs.streams.empty())
        bytes = inputs.streams;
    downstream_inputs in;
    in.row_steps = inputs.row_steps.empty() ? nullptr : inputs.row_steps.data();
    in.weights = inputs.weights.empty() ? nullptr : inputs.weights.data();
    in.streams = !inputs.streams.empty();
    omp_set_num_threads(threads);
    const int64_t left_null = downstream_lengths(map, bytes.data(), in);
    EXPECT_EQ(map.null_value, -1.0);
    return {cells, left_null};
}

// The first cell whose bits differ, as a failure message; empty where none.
std::string first_difference(const std::vector<float> &result, const std::vector<float> &expected,
                             int32_t cols) {
    if (std::memcmp(result.data(), expected.data(), result.size() * sizeof(float)) == 0)
        return {};
    size_t i = 0;
    while (std::bit_cast<uint32_t>(result[i]) == std::bit_cast<uint32_t>(expected[i]))
        i++;
    return "first difference at row " + std::to_string(i / static_cast<size_t>(cols)) + " column " +
           std::to_string(i % static_cast<size_t>(cols)) + ": " + std::to_string(result[i]) +
           " expected " + std::to_string(expected[i]);
}

// ---------------------------------------------------------------------------
// Hand-worked grids.

struct downstream_hand_case {
    const char *name;
    int32_t rows;
    int32_t cols;
    std::vector<float> cells;
    std::vector<float> weights;   // empty: unweighted
    std::vector<uint8_t> streams; // empty: none
    std::vector<float> expected;  // -1 for null
    int64_t left_null;
};

void PrintTo(const downstream_hand_case &c, std::ostream *out) { *out << c.name; }

const float d10 = static_cast<float>(std::sqrt(200.0));

// Resolutions 10 by 10 in every case.
// clang-format off
const downstream_hand_case downstream_cases[] = {
    {"row_east", 1, 3, {E, E, E}, {}, {}, {20, 10, 0}, 0},
    {"into_null", 1, 4, {E, E, NUL, W}, {}, {}, {10, 0, -1, 0}, 0},
    {"without_direction_is_an_end", 1, 3, {E, 9, W}, {}, {}, {10, 0, 10}, 0},
    {"code_byte_zero_is_an_end", 1, 2, {E, 256}, {}, {}, {10, 0}, 0},
    {"diagonal", 2, 2, {SE, NUL, NUL, E}, {}, {}, {(1 + d10) - 1, -1, -1, 0}, 0},
    {"cycle_and_what_drains_into_it", 1, 4, {E, E, W, S}, {}, {}, {-1, -1, -1, 0}, 3},
    {"stream_ends_the_path", 1, 4, {E, E, E, E}, {}, {0, 0, 7, 0}, {20, 10, 0, -1}, 1},
    {"path_ending_before_a_stream", 2, 3, {E, E, E, E, S, NUL}, {}, {0, 0, 0, 1, 0, 0},
     {-1, -1, -1, 0, -1, -1}, 4},
    {"malformed_values_are_ends", 1, 8, {E, 2.5f, E, -4, E, 1e9f, E, nan}, {}, {},
     {10, 0, 10, 0, 10, 0, 10, 0}, 0},
    {"null_weight_breaks_the_path", 1, 4, {E, E, E, E}, {1, 1, nan, 1}, {}, {10, 0, -1, 0}, 0},
    {"negative_and_infinite_weights_read_as_null", 1, 5, {E, E, E, E, E}, {1, -2, 1, inf, 1}, {},
     {0, -1, 0, -1, 0}, 0},
    // Velocities 2, 2, 4 m/s in the first row and 0.5, 2, 8 m/s in the
    // second: impedances of 1/v s/m. The first row drains east and then
    // south into the last cell, which drains off the grid; so does the
    // second row. Travel times in seconds, each step s (w(c) + w(d)) / 2:
    //   (0,2) to (1,2): 10 (0.25 + 0.125) / 2 = 1.875
    //   (0,1) to (0,2): 10 (0.5 + 0.25) / 2 = 3.75, in all 5.625
    //   (0,0) to (0,1): 10 (0.5 + 0.5) / 2 = 5, in all 10.625
    //   (1,1) to (1,2): 10 (0.5 + 0.125) / 2 = 3.125
    //   (1,0) to (1,1): 10 (2 + 0.5) / 2 = 12.5, in all 15.625
    {"travel_time_of_velocities", 2, 3, {E, E, S, E, E, E}, {0.5f, 0.5f, 0.25f, 2, 0.5f, 0.125f},
     {}, {10.625f, 5.625f, 1.875f, 15.625f, 3.125f, 0}, 0},
};
// clang-format on

class DownstreamWorkedExample : public testing::TestWithParam<downstream_hand_case> {};

TEST_P(DownstreamWorkedExample, GivesTheExpectedLengthsAtEveryThreadCount) {
    const downstream_hand_case &c = GetParam();
    ASSERT_EQ(c.cells.size(), static_cast<size_t>(c.rows) * c.cols);
    ASSERT_EQ(c.expected.size(), c.cells.size());
    const downstream_case inputs{{}, c.weights, c.streams};
    for (int threads : thread_counts) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const downstream_run run = run_downstream(c.rows, c.cols, c.cells, inputs, threads, 10, 10);
        EXPECT_EQ(first_difference(run.lengths, c.expected, c.cols), "");
        EXPECT_EQ(run.left_null, c.left_null);
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, DownstreamWorkedExample, testing::ValuesIn(downstream_cases),
                         [](const testing::TestParamInfo<downstream_hand_case> &param) {
                             return std::string(param.param.name);
                         });

TEST(WeightedUpstream, TravelTimeOfVelocitiesByHand) {
    // The grid of the downstream travel time: the last cell of the first
    // row drains into the last of the second, which takes the slower of the
    // two paths, 15.625 s from (1,0) against 10.625 s from (0,0).
    const std::vector<float> cells = {E, E, S, E, E, E};
    const std::vector<float> weights = {0.5f, 0.5f, 0.25f, 2, 0.5f, 0.125f};
    const std::vector<float> expected = {0, 5, 8.75f, 0, 12.5f, 15.625f};
    for (int threads : thread_counts) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const std::vector<float> result =
            run_upstream(2, 3, cells, uniform_row_steps(2, 10, 10), weights, threads);
        EXPECT_EQ(first_difference(result, expected, 3), "");
    }
}

// A negative or an infinite weight, which the drivers refuse, reads as null.
TEST(WeightedUpstream, NullWeightMakesTheCellNullAndBreaksThePath) {
    const std::vector<float> cells = {E, E, E, E};
    const std::vector<float> expected = {0, 10, -1, 0};
    for (float null_weight : {nan, -2.0f, inf}) {
        SCOPED_TRACE("weight " + std::to_string(null_weight));
        const std::vector<float> result =
            run_upstream(1, 4, cells, uniform_row_steps(1, 10, 10), {1, 1, null_weight, 1}, 3);
        EXPECT_EQ(first_difference(result, expected, 4), "");
    }
}

// ---------------------------------------------------------------------------
// Random and generated grids.

struct grid_shape {
    int32_t rows;
    int32_t cols;
};

// clang-format off
const grid_shape shapes[] = {
    {1, 1}, {1, 2}, {2, 1}, {1, 17}, {23, 1}, {3, 3}, {5, 7},
    {16, 16}, {31, 64}, {100, 3}, {3, 100}, {128, 257}, {400, 500},
};
// clang-format on

// One grid of every shape for each seed from `first_seed` on: random codes
// with even seeds, generated drainage with odd ones, and random step tables.
template <typename check_t> void for_each_grid(uint64_t first_seed, check_t check) {
    uint64_t seed = first_seed;
    for (const grid_shape &shape : shapes)
        for (int k = 0; k < 2; k++, seed++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(shape.rows) +
                         " x " + std::to_string(shape.cols));
            std::mt19937_64 rng(seed);
            const std::vector<float> cells = k == 0 ? random_codes(shape.rows, shape.cols, rng)
                                                    : drainage_codes(shape.rows, shape.cols, rng);
            check(shape, cells, random_row_steps(shape.rows, rng), rng);
        }
}

TEST(WeightedUpstream, WeightsOfOneGiveTheUnweightedBits) {
    for_each_grid(7000, [](const grid_shape &shape, const std::vector<float> &cells,
                           const std::vector<float> &steps, std::mt19937_64 &) {
        const std::vector<float> ones(cells.size(), 1.0f);
        const std::vector<float> unweighted =
            run_upstream(shape.rows, shape.cols, cells, steps, {}, 1);
        for (int threads : thread_counts) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            EXPECT_EQ(
                first_difference(run_upstream(shape.rows, shape.cols, cells, steps, ones, threads),
                                 unweighted, shape.cols),
                "");
        }
    });
}

TEST(WeightedUpstream, MatchesTheReferenceBitForBitAtEveryThreadCount) {
    for_each_grid(7100, [](const grid_shape &shape, const std::vector<float> &cells,
                           const std::vector<float> &steps, std::mt19937_64 &rng) {
        const std::vector<float> weights = random_weights(cells.size(), rng);
        const std::vector<float> expected =
            reference_weighted_lengths(shape.rows, shape.cols, cells, steps, weights);
        for (int threads : thread_counts) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            EXPECT_EQ(first_difference(
                          run_upstream(shape.rows, shape.cols, cells, steps, weights, threads),
                          expected, shape.cols),
                      "");
        }
    });
}

// Every combination of weights and streams, on every grid.
TEST(Downstream, MatchesTheReferenceBitForBitAtEveryThreadCount) {
    for_each_grid(7200, [](const grid_shape &shape, const std::vector<float> &cells,
                           const std::vector<float> &steps, std::mt19937_64 &rng) {
        const std::vector<float> weights = random_weights(cells.size(), rng);
        const std::vector<uint8_t> streams = random_streams(cells.size(), 20, rng);
        for (int form = 0; form < 4; form++) {
            SCOPED_TRACE(std::string(form & 1 ? "weighted" : "unweighted") +
                         (form & 2 ? ", streams" : ""));
            const downstream_case inputs{steps, form & 1 ? weights : std::vector<float>{},
                                         form & 2 ? streams : std::vector<uint8_t>{}};
            int64_t left_null = 0;
            const std::vector<float> expected =
                reference_downstream(shape.rows, shape.cols, cells, inputs, left_null);
            for (int threads : thread_counts) {
                SCOPED_TRACE("threads " + std::to_string(threads));
                const downstream_run run =
                    run_downstream(shape.rows, shape.cols, cells, inputs, threads);
                EXPECT_EQ(first_difference(run.lengths, expected, shape.cols), "");
                EXPECT_EQ(run.left_null, left_null);
            }
        }
    });
}

TEST(Downstream, WeightsOfOneGiveTheUnweightedBits) {
    for_each_grid(7300, [](const grid_shape &shape, const std::vector<float> &cells,
                           const std::vector<float> &steps, std::mt19937_64 &) {
        const downstream_case plain{steps, {}, {}};
        const downstream_case ones{steps, std::vector<float>(cells.size(), 1.0f), {}};
        const downstream_run unweighted = run_downstream(shape.rows, shape.cols, cells, plain, 1);
        for (int threads : thread_counts) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const downstream_run run = run_downstream(shape.rows, shape.cols, cells, ones, threads);
            EXPECT_EQ(first_difference(run.lengths, unweighted.lengths, shape.cols), "");
            EXPECT_EQ(run.left_null, unweighted.left_null);
        }
    });
}

// The largest difference from the walk in double precision, relative to the
// length, over the cells that both resolve; the cells null in one must be
// null in the other.
double largest_relative_difference(const std::vector<float> &lengths,
                                   const std::vector<double> &exact) {
    double largest = 0.0;
    for (size_t i = 0; i < lengths.size(); i++) {
        if (std::isnan(exact[i])) {
            EXPECT_TRUE(lengths[i] < 0.0f) << "cell " << i;
            continue;
        }
        EXPECT_GE(lengths[i], 0.0f) << "cell " << i;
        const double scale = std::max(exact[i], 1.0);
        largest = std::max(largest, std::fabs(lengths[i] - exact[i]) / scale);
    }
    return largest;
}

// Single precision carries about 7 digits, and the grids here differ by
// less than 5e-7; paths of many thousand steps could lose a digit more.
constexpr double relative_tolerance = 1e-5;

TEST(DoublePrecisionWalk, StaysCloseToEveryMeasure) {
    for_each_grid(7400, [](const grid_shape &shape, const std::vector<float> &cells,
                           const std::vector<float> &steps, std::mt19937_64 &rng) {
        const std::vector<float> weights = random_weights(cells.size(), rng);
        const std::vector<uint8_t> streams = random_streams(cells.size(), 20, rng);
        EXPECT_LT(largest_relative_difference(
                      run_upstream(shape.rows, shape.cols, cells, steps, weights, 3),
                      upstream_in_double(shape.rows, shape.cols, cells, steps, weights)),
                  relative_tolerance);
        for (int form = 0; form < 2; form++) {
            const downstream_case inputs{steps, weights, form ? streams : std::vector<uint8_t>{}};
            EXPECT_LT(largest_relative_difference(
                          run_downstream(shape.rows, shape.cols, cells, inputs, 3).lengths,
                          downstream_in_double(shape.rows, shape.cols, cells, inputs)),
                      relative_tolerance);
        }
    });
}

// Large generated grids, whose long paths make many walks meet at once: a
// race in the claims or the climbs would show as a difference between
// thread counts.
TEST(Downstream, LargeDrainageGridsGiveTheSameBitsAtEveryThreadCount) {
    std::mt19937_64 rng(7500);
    const int32_t rows = 700, cols = 900;
    const std::vector<float> cells = drainage_codes(rows, cols, rng);
    const std::vector<float> weights = random_weights(cells.size(), rng);
    const std::vector<uint8_t> streams = random_streams(cells.size(), 50, rng);
    for (const downstream_case &inputs :
         {downstream_case{{}, {}, {}}, downstream_case{{}, weights, streams}}) {
        const downstream_run one = run_downstream(rows, cols, cells, inputs, 1, 30, 30);
        for (int threads : {3, 16, 2 * omp_get_num_procs()}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const downstream_run run = run_downstream(rows, cols, cells, inputs, threads, 30, 30);
            EXPECT_EQ(first_difference(run.lengths, one.lengths, cols), "");
            EXPECT_EQ(run.left_null, one.left_null);
        }
    }
}

// ---------------------------------------------------------------------------
// Tiles: with the values that the ring cells carry on the whole grid, the
// own cells of every tile get the whole grid's bits.

struct tile_shape {
    int32_t rows;
    int32_t cols;
};

// Runs every tile of `shape` over the grid, its ring cut from the whole grid
// with the values that `carried` gives them, and returns the own cells'
// lengths put together and the sum of the tiles' counts.
downstream_run run_on_tiles(int32_t rows, int32_t cols, const std::vector<float> &cells,
                            const downstream_case &inputs, const std::vector<float> &carried,
                            tile_shape shape, int threads) {
    downstream_run whole{std::vector<float>(cells.size(), 0.0f), 0};
    omp_set_num_threads(threads);
    for (int32_t top = 0; top < rows; top += shape.rows)
        for (int32_t left = 0; left < cols; left += shape.cols) {
            const int32_t bottom = std::min(rows, top + shape.rows);
            const int32_t right = std::min(cols, left + shape.cols);
            // The tile grid: the own cells and a ring of one where the grid goes on.
            const int32_t first_row = std::max(0, top - 1), end_row = std::min(rows, bottom + 1);
            const int32_t first_col = std::max(0, left - 1), end_col = std::min(cols, right + 1);
            const int32_t tile_rows = end_row - first_row, tile_cols = end_col - first_col;
            const tile_window own{top - first_row, bottom - first_row, left - first_col,
                                  right - first_col};
            std::vector<float> tile_cells, tile_weights;
            std::vector<uint8_t> bytes;
            std::vector<ring_value> values;
            for (int32_t r = first_row; r < end_row; r++)
                for (int32_t c = first_col; c < end_col; c++) {
                    const size_t i = static_cast<size_t>(r) * cols + c;
                    tile_cells.push_back(cells[i]);
                    if (!inputs.weights.empty())
                        tile_weights.push_back(inputs.weights[i]);
                    bytes.push_back(inputs.streams.empty() ? 0 : inputs.streams[i]);
                    const bool ring = r < top || r >= bottom || c < left || c >= right;
                    if (ring && !std::isnan(carried[i]))
                        values.push_back(
                            {static_cast<int64_t>(r - first_row) * tile_cols + (c - first_col),
                             carried[i]});
                }
            raster_map map = map_of(tile_rows, tile_cols, tile_cells, 1, 1);
            downstream_inputs in;
            in.row_steps = inputs.row_steps.data() + 3 * static_cast<size_t>(first_row);
            in.weights = tile_weights.empty() ? nullptr : tile_weights.data();
            in.streams = !inputs.streams.empty();
            whole.left_null +=
                downstream_tile_lengths(map, bytes.data(), own, in, values.data(), values.size());
            for (int32_t r = top; r < bottom; r++)
                for (int32_t c = left; c < right; c++)
                    whole.lengths[static_cast<size_t>(r) * cols + c] =
                        tile_cells[static_cast<size_t>(r - first_row) * tile_cols +
                                   (c - first_col)];
        }
    return whole;
}

TEST(DownstreamTiles, GiveTheWholeGridsBitsWithTheRingsValues) {
    // clang-format off
    const tile_shape tiles[] = {{1, 1}, {1, 13}, {7, 5}, {40, 3}, {64, 64}, {1000, 1000}};
    // clang-format on
    for_each_grid(7600, [&tiles](const grid_shape &shape, const std::vector<float> &cells,
                                 const std::vector<float> &steps, std::mt19937_64 &rng) {
        if (static_cast<int64_t>(shape.rows) * shape.cols > 20000)
            return;
        // Weights and streams on every other grid.
        const bool weighted = rng() % 2 == 0;
        const downstream_case inputs{
            steps, weighted ? random_weights(cells.size(), rng) : std::vector<float>{},
            weighted ? random_streams(cells.size(), 20, rng) : std::vector<uint8_t>{}};
        int64_t left_null = 0;
        std::vector<float> carried;
        const std::vector<float> expected =
            reference_downstream(shape.rows, shape.cols, cells, inputs, left_null, &carried);
        for (const tile_shape &tile : tiles)
            for (int threads : thread_counts) {
                // Tiles of one cell on the small grids alone: each is a run.
                if (tile.rows * tile.cols == 1 && cells.size() > 300)
                    continue;
                SCOPED_TRACE("tiles " + std::to_string(tile.rows) + " x " +
                             std::to_string(tile.cols) + ", threads " + std::to_string(threads));
                const downstream_run run =
                    run_on_tiles(shape.rows, shape.cols, cells, inputs, carried, tile, threads);
                EXPECT_EQ(first_difference(run.lengths, expected, shape.cols), "");
                EXPECT_EQ(run.left_null, left_null);
            }
    });
}

} // namespace
