// The reference of the engine's lengths for the tests, deliberately simple.
#pragma once

#include <cstdint>
#include <vector>

// The step table that gives every row the two steps of the resolutions.
std::vector<float> uniform_row_steps(int32_t rows, double x_res, double y_res);

// The engine's final cells for `cells` (0 null, or whole numbers from 1 to
// 65535 as the engine reads them) with `row_steps`, three step lengths per
// row: the length, -1 for null, the unresolved value less 1.
std::vector<float> reference_lengths(int32_t rows, int32_t cols, const std::vector<float> &cells,
                                     const std::vector<float> &row_steps);
std::vector<float> reference_lengths(int32_t rows, int32_t cols, const std::vector<float> &cells,
                                     double x_res, double y_res);

// The weighted upstream lengths in the same way, with `weights` (one a cell;
// NaN, negative or infinite is null and makes its cell null) and each step
// s from c to d weighted to the float nearest to s * (w(c) + w(d)) / 2 in
// double precision.
std::vector<float> reference_weighted_lengths(int32_t rows, int32_t cols,
                                              const std::vector<float> &cells,
                                              const std::vector<float> &row_steps,
                                              const std::vector<float> &weights);

// What the references of the downstream lengths take besides the codes:
// weights (empty for none) and stream cells (non-zero; empty for none).
struct downstream_case {
    std::vector<float> row_steps;
    std::vector<float> weights;
    std::vector<uint8_t> streams;
};

// The downstream lengths by the exact single-precision rule: each cell's
// path followed down to its end, then summed from the end (1) upward in
// single precision, the 1 removed at the end; -1 for null and for the cells
// left null (on or into a cycle, or with streams ending before one), whose
// number goes into `left_null`.
// With `carried`, each cell's value before the 1 is removed goes there, NaN
// for those without one.
std::vector<float> reference_downstream(int32_t rows, int32_t cols, const std::vector<float> &cells,
                                        const downstream_case &inputs, int64_t &left_null,
                                        std::vector<float> *carried = nullptr);

// The same lengths as a walk in double precision along each path, with the
// weighted steps unrounded: what the single-precision values approximate.
// NaN where the exact rule gives null.
std::vector<double> downstream_in_double(int32_t rows, int32_t cols,
                                         const std::vector<float> &cells,
                                         const downstream_case &inputs);

// The upstream lengths (weighted where `weights` is not empty) in double
// precision, the longest path into each cell; NaN for null and for cells
// the exact rule leaves unresolved.
std::vector<double> upstream_in_double(int32_t rows, int32_t cols, const std::vector<float> &cells,
                                       const std::vector<float> &row_steps,
                                       const std::vector<float> &weights);
