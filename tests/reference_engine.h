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
