// Grids of direction codes for the engine's tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

// Random codes with nulls, cycles and values without a direction.
std::vector<float> random_codes(int32_t rows, int32_t cols, std::mt19937_64 &rng);
// A realistic drainage grid from the benchmark's generator, with a few nulls.
std::vector<float> drainage_codes(int32_t rows, int32_t cols, std::mt19937_64 &rng);
// A step table whose last entries, never read, are NaN.
std::vector<float> with_unused_last_entries(std::vector<float> row_steps);
// Unrelated lengths in every entry of a step table for `rows` rows.
std::vector<float> random_row_steps(int32_t rows, std::mt19937_64 &rng);
